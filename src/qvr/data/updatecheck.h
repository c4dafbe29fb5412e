// Fetching the update manifest: one HTTPS request with a bounded body, a
// bounded time and checked redirects, run on a worker thread of its own so
// that no window waits for the network.
#pragma once

#include <QObject>
#include <QString>

class QEventLoop;

#include <memory>
#include <optional>
#include <thread>

#include "qvr/data/updates.h"

namespace qvr::updates {

// Lets another thread end a fetch early; the fetch then throws UpdateError.
class FetchStop {
 public:
  FetchStop();
  ~FetchStop();
  FetchStop(const FetchStop&) = delete;
  FetchStop& operator=(const FetchStop&) = delete;
  void stop();
  bool stopped() const;
  // The fetch's loop, which stop() ends; false when already stopped.
  bool attach(QEventLoop* loop);
  void detach();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fetches, checks and remembers the manifest on the calling thread (which
// runs its own event loop meanwhile). Throws UpdateError.
Manifest fetch_manifest(const UpdateSource& source, FetchStop* stop = nullptr);

// The check as windows use it: start() fetches on the thread "qvr-update-check";
// the answer arrives as a signal on the object's own thread.
class UpdateCheck : public QObject {
  Q_OBJECT

 public:
  explicit UpdateCheck(UpdateSource source, QObject* parent = nullptr);
  // Stops a running check and waits for its thread.
  ~UpdateCheck() override;

  // Does nothing while a check runs: one answer per question.
  void start();
  bool running() const { return running_; }
  // The newest release found so far that is newer than this program.
  const std::optional<Manifest>& available() const { return available_; }
  const UpdateSource& source() const { return source_; }

 signals:
  void started();
  // A manifest that passed every check, and whether it names a newer version.
  void found(const QString& version, const QString& notes, const QString& url, bool newer);
  void failed(const QString& message);

 private:
  void finish();

  UpdateSource source_;
  std::thread worker_;
  std::unique_ptr<FetchStop> stop_;
  bool running_ = false;
  std::optional<Manifest> available_;
};

}  // namespace qvr::updates
