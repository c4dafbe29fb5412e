/*
 * Fetches the update manifest with one Qt network request driven by a local event loop on the
 * calling thread, then passes the body to check_manifest and records the newest accepted version
 * and date for later rollback checks. FetchStop lets another thread end that loop. The fetch
 * attaches its loop before running it and detaches afterwards, and stop() posts a quit under the
 * same lock. UpdateCheck runs fetch_manifest on a worker thread and posts the outcome back to its
 * own thread, where finish() joins the worker before found or failed is emitted.
 */
#include "qvr/data/updatecheck.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <mutex>

#include "qvr/base/i18n.h"
#include "qvr/base/log.h"
#include "qvr/base/threads.h"

namespace qvr::updates {
namespace {

const Logger logger("qvr.updater");

// Time-outs, network errors and a refused starting address all give this same message, which names
// the publisher's host; the log keeps the detail.
UpdateError unreachable() {
  return UpdateError(tr_text("Could not reach %1. Check your internet connection.")
                         .arg(QString::fromLatin1(PUBLISHER_HOST))
                         .toStdString());
}

UpdateError server_answered(int status) {
  return UpdateError(tr_text("The server answered %1.").arg(status).toStdString());
}

int http_status(const QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The manifest's bytes, at most MANIFEST_LIMIT of them.
std::string fetch_body(const UpdateSource& source, FetchStop* stop) {
  // The starting address is held to the same safe_url rule as every redirect target below.
  if (!safe_url(source.manifest_url, source)) {
    logger.warning("the update address '%s' is not on the publisher's host",
                   source.manifest_url.c_str());
    throw unreachable();
  }
  QEventLoop loop;
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(QString::fromStdString(source.manifest_url)));
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QStringLiteral("Quelvar/%1").arg(QString::fromLatin1(VERSION)));
  // Under the user-verified policy Qt follows a redirect only when the redirected handler emits
  // redirectAllowed, so each hop, up to five, is checked against safe_url.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  // A non-empty ca_pem replaces the default certificate authorities for this request, so only that
  // PEM bundle can anchor the TLS chain; an empty one keeps the defaults.
  if (!source.ca_pem.empty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(
        QSslCertificate::fromData(QByteArray::fromStdString(source.ca_pem), QSsl::Pem));
    request.setSslConfiguration(tls);
  }

  // end records why the loop ended; the timer, readyRead and finished handlers change it only
  // while it is still running, so their cause never overwrites an earlier one.
  enum class End { running, finished, too_large, redirect_refused, timed_out, stopped };
  End end = End::running;
  int redirect_status = 0;
  QByteArray body;
  QNetworkReply* reply = network.get(request);
  // end is set before abort() so that the finished handler, which then runs, sees it is no longer
  // running and only quits the loop.
  const auto stop_with = [&](End why) {
    end = why;
    reply->abort();
  };
  const auto take = [&] {
    // Asks for at most one byte past the limit: with a limit of 1000 and 990 bytes held it reads
    // up to 11, so an oversized body shows as a size over the limit without the rest being read.
    body += reply->read(static_cast<qint64>(MANIFEST_LIMIT) + 1 - body.size());
    if (static_cast<std::size_t>(body.size()) > MANIFEST_LIMIT) stop_with(End::too_large);
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
    // A declared Content-Length over the limit ends the fetch before any body arrives; a missing
    // or smaller header still leaves take() to enforce the limit on the bytes themselves.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toULongLong() > MANIFEST_LIMIT) stop_with(End::too_large);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    if (end == End::running) take();
  });
  QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl& target) {
    const std::string address = target.toString(QUrl::FullyEncoded).toStdString();
    if (safe_url(address, source)) {
      emit reply->redirectAllowed();
      return;
    }
    logger.warning("refusing an update redirect to '%s'", address.c_str());
    // The refused redirect's status, such as 302, becomes the message the user sees.
    redirect_status = http_status(reply);
    stop_with(End::redirect_refused);
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, [&] {
    // Drains what is still buffered; that can itself exceed the limit and turn the end into
    // too_large.
    if (end == End::running) {
      take();
      if (end == End::running) end = End::finished;
    }
    loop.quit();
  });
  // One bound on the whole request: a server that trickles a byte at a time
  // never resets it.
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
    if (end == End::running) stop_with(End::timed_out);
  });
  deadline.start(source.timeout_ms);

  // When a stop came before attach, the loop never runs and the fetch ends as stopped; once
  // attached, stop() can quit the running loop from another thread.
  if (!reply->isFinished()) {
    if (stop && !stop->attach(&loop))
      end = End::stopped;
    else
      loop.exec();
    if (stop) stop->detach();
  }
  // Reaching here with end still running means no handler ended the fetch, as when stop() quit the
  // loop; the reply is aborted and the fetch reported as stopped.
  if (end == End::running) stop_with(End::stopped);
  // Cuts the reply's signals off from these lambdas, which capture locals, before the network
  // manager and the reply are destroyed on return.
  reply->disconnect(&loop);

  switch (end) {
    case End::stopped:
      throw UpdateError("the update check was stopped");
    case End::too_large:
      logger.warning("the update manifest is larger than %zu bytes; refused", MANIFEST_LIMIT);
      throw UpdateError(tr_text("The update information was too large and was ignored.").toStdString());
    case End::redirect_refused:
      throw server_answered(redirect_status);
    case End::timed_out:
      logger.warning("the update check timed out after %d ms", source.timeout_ms);
      throw unreachable();
    case End::running:
    case End::finished:
      break;
  }
  // Read only when the fetch ran to its end: 404 has its own message, any other status but 200
  // reports its number, and status 0 (no HTTP answer) or any Qt error counts as unreachable.
  const int status = http_status(reply);
  if (status == 404)
    throw UpdateError(tr_text("The update information is not published yet.").toStdString());
  if (status != 0 && status != 200) throw server_answered(status);
  if (reply->error() != QNetworkReply::NoError || status == 0) {
    logger.warning("the update check failed: %s", reply->errorString().toUtf8().constData());
    throw unreachable();
  }
  return body.toStdString();
}

}  // namespace

// Shared by the fetching thread and whichever thread calls stop(); lock guards both fields, and
// loop is non-null only between attach and detach.
struct FetchStop::State {
  mutable std::mutex lock;
  QEventLoop* loop = nullptr;
  bool stopped = false;
};

FetchStop::FetchStop() : state_(std::make_unique<State>()) {}
FetchStop::~FetchStop() = default;

void FetchStop::stop() {
  const std::lock_guard<std::mutex> hold(state_->lock);
  state_->stopped = true;
  // Posted to the loop's own thread; the loop detaches under this lock
  // before it goes, so it is alive while the event is posted.
  if (QEventLoop* loop = state_->loop)
    QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
}

bool FetchStop::stopped() const {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->stopped;
}

// Testing stopped and storing the loop under one lock means a stop() either finds the loop and
// quits it or is already recorded so that attach refuses; no stop falls between the two.
bool FetchStop::attach(QEventLoop* loop) {
  const std::lock_guard<std::mutex> hold(state_->lock);
  if (state_->stopped) return false;
  state_->loop = loop;
  return true;
}

void FetchStop::detach() {
  const std::lock_guard<std::mutex> hold(state_->lock);
  state_->loop = nullptr;
}

Manifest fetch_manifest(const UpdateSource& source, FetchStop* stop) {
  const std::string body = fetch_body(source, stop);
  const std::optional<Accepted> before = load_accepted(source.memory_file);
  Manifest manifest = check_manifest(body, source, std::chrono::system_clock::now(), before);
  // The memory saved keeps the later of the two dates and the higher of the two versions, so it
  // never moves backwards.
  Accepted newest{manifest.version, manifest.issued};
  if (before) {
    newest.issued = std::max(before->issued, manifest.issued);
    if (is_newer(before->version, manifest.version)) newest.version = before->version;
  }
  try {
    save_accepted(source.memory_file, newest);
  } catch (const std::exception& e) {
    // The manifest itself passed; only the memory against rollback is lost.
    logger.warning("could not remember the accepted update manifest: %s", e.what());
  }
  logger.info("update manifest verified: version %s", manifest.version.c_str());
  return manifest;
}

UpdateCheck::UpdateCheck(UpdateSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {}

// Stopping first makes a fetch waiting on the network quit its loop, so the join does not wait out
// the whole timeout.
UpdateCheck::~UpdateCheck() {
  if (stop_) stop_->stop();
  join_thread(worker_);
}

void UpdateCheck::start() {
  if (running_) return;
  // A fresh FetchStop is made for each check; the worker gets its raw pointer and a copy of
  // source_, and uses this object only to post its answer.
  join_thread(worker_);
  running_ = true;
  stop_ = std::make_unique<FetchStop>();
  emit started();
  worker_ = start_thread("qvr-update-check", [this, stop = stop_.get(), source = source_] {
    std::optional<Manifest> manifest;
    QString message;
    try {
      manifest = fetch_manifest(source, stop);
    } catch (const UpdateError& e) {
      message = QString::fromStdString(e.what());
    } catch (...) {
      logger.exception(Level::error, std::current_exception(), "update check failed");
      message = tr_text("The update check failed unexpectedly.");
    }
    // A stopped check posts nothing: stop() is called by the destructor, which is joining this
    // thread.
    if (stop->stopped()) return;
    // Delivered on the owner's thread; dropped if the owner is gone by then
    // (it stops and joins this thread first).
    QMetaObject::invokeMethod(
        this,
        [this, manifest, message] {
          // finish() runs first, so running() is false and the worker is joined before any handler
          // of found or failed can call start() again.
          finish();
          if (!manifest) {
            emit failed(message);
            return;
          }
          // available_ keeps the highest newer version across checks, while found reports every
          // verified manifest, with newer false when it is not above this program's version.
          const bool newer = is_newer(manifest->version);
          if (newer &&
              (!available_ || is_newer(manifest->version, available_->version)))
            available_ = manifest;
          emit found(QString::fromStdString(manifest->version),
                     QString::fromStdString(manifest->notes),
                     QString::fromStdString(manifest->url), newer);
        },
        Qt::QueuedConnection);
  });
}

void UpdateCheck::finish() {
  running_ = false;
  join_thread(worker_);
  stop_.reset();
}

}  // namespace qvr::updates
