// What the file transfer window needs of its session: the shared-folder
// requests, the copies in both directions, and the answers and transfer
// events that come back. The window drives a real ViewerSession through
// SessionExplorerPort; widget tests drive it through a fake.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>

namespace qvr {
class ViewerSession;
}

namespace qvr::ui {

class ExplorerPort : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual void request_roots() = 0;
  virtual void list(const QString& path) = 0;
  // Arms the automatic acceptance of that file (name and size as listed)
  // into the local folder, then asks the host for it.
  virtual void pull(const QString& remote_path, qint64 size, const QString& into_directory) = 0;
  // The transfer id of the offered file, or nothing when it could not be offered.
  virtual std::optional<std::uint32_t> push(const QString& local_path,
                                            const QString& remote_directory) = 0;

 signals:
  void listing(const QVariantMap& message);
  // `request` ("fs_pull", ...) and `path` name the refused request; both are
  // empty when the host did not say which it was.
  void refused(const QString& text, const QString& request, const QString& path);
  void auto_accepted(int transfer_id, const QString& name, qint64 size, const QString& folder);
  void progress(int transfer_id, qint64 done, qint64 total, const QString& direction);
  void finished(int transfer_id, bool ok, const QString& message, const QString& direction,
                const QString& path);
};

// The port onto a real session; once the session is gone it does nothing.
class SessionExplorerPort : public ExplorerPort {
  Q_OBJECT

 public:
  explicit SessionExplorerPort(ViewerSession* session, QObject* parent = nullptr);

  void request_roots() override;
  void list(const QString& path) override;
  void pull(const QString& remote_path, qint64 size, const QString& into_directory) override;
  std::optional<std::uint32_t> push(const QString& local_path,
                                    const QString& remote_directory) override;

 private:
  QPointer<ViewerSession> session_;
};

}  // namespace qvr::ui
