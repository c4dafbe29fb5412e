// Paints every window and dialog of the program in named states, so their
// look can be checked in each theme and language without a session:
//   quelvar-gallery --out DIR [--theme KEY] [--language CODE]
// writes DIR/WINDOW-STATE-THEME-LANGUAGE.png; without --theme or --language
// it goes through all of them.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTabWidget>
#include <QTemporaryDir>

#include "qvr/base/config.h"
#include "qvr/base/i18n.h"
#include "qvr/data/updatecheck.h"
#include "qvr/data/whiteboard.h"
#include "qvr/session/twofactor.h"
#include "qvr/ui/about.h"
#include "qvr/ui/allowed_ids_dialog.h"
#include "qvr/ui/contactstab.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/docs.h"
#include "qvr/ui/explorerport.h"
#include "qvr/ui/file_transfer_dialog.h"
#include "qvr/ui/mainwindow.h"
#include "qvr/ui/mainwindow_ports.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/session_info.h"
#include "qvr/ui/sharedfolders.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/twofactor_dialog.h"
#include "qvr/ui/viewerport.h"
#include "qvr/ui/wake_dialog.h"
#include "qvr/ui/viewerwindow.h"
#include "qvr/ui/whiteboardoverlay.h"
#include "qvr/ui/widgets.h"

namespace {

using namespace qvr;
using namespace qvr::ui;

// Each window state is a Scene whose build function makes the widget from scratch, wiring it to
// the still ports, prompters and settings below so it looks live without a network. Most scenes
// get their look by emitting the same signals a real session would, after the widget is built.
// scenes() lists every pairing, and main calls it again for each language and theme, so every
// widget picks up the current texts and style. paint shows one widget, runs the event loop until
// it has settled, saves a grab and checks its toolbars for overflow. Several builders keep static
// settings or temporary folders that their scenes share and reset on every call.
struct Scene {
  // First part of the PNG name; several scenes share it.
  const char* window;
  // Second part of the PNG name. paint waits for consent buttons only when this starts with
  // "armed".
  const char* state;
  // Called once per paint. It returns a new top-level widget that the caller owns and destroys
  // after the grab.
  std::function<std::unique_ptr<QWidget>()> build;
};

// Runs pending events in slices of up to 20 ms until ready() holds or five seconds pass. The loop
// always runs at least once, so the default makes it a single pass.
void settle(const std::function<bool()>& ready = [] { return true; }) {
  // Caps the wait, so a state that never becomes ready costs at most five seconds, not the whole
  // run.
  QDeadlineTimer deadline(5000);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  } while (!ready() && !deadline.hasExpired());
}

std::unique_ptr<QWidget> incoming_request(bool armed, bool watch_only) {
  // With a zero delay the consent buttons can be enabled right away. Otherwise they stay held for
  // CONSENT_DELAY_MS, which is longer than the grab waits, so the "waiting" picture shows them
  // disabled.
  auto dialog = std::make_unique<IncomingRequestDialog>(QStringLiteral("481203977"), nullptr, 60,
                                                        1000, armed ? 0 : CONSENT_DELAY_MS);
  // The dialog's first check box is used as the watch-only choice.
  dialog->findChild<QCheckBox*>()->setChecked(watch_only);
  return dialog;
}

// A file offer with the same armed or delayed consent as the incoming request.
std::unique_ptr<QWidget> file_offer(const QString& name, qint64 size, bool armed) {
  return std::make_unique<FileOfferDialog>(name, size, nullptr, armed ? 0 : CONSENT_DELAY_MS);
}

// `kind` is the device being asked for; the scenes use camera and microphone.
std::unique_ptr<QWidget> media_consent(const QString& kind, bool armed) {
  return std::make_unique<MediaConsentDialog>(QStringLiteral("481 203 977"), kind, nullptr,
                                              armed ? 0 : CONSENT_DELAY_MS);
}

// Three transfer rows stacked in one plain widget: one running, one saved, one failed.
std::unique_ptr<QWidget> transfer_rows() {
  auto list = std::make_unique<QWidget>();
  list->setMinimumWidth(640);
  auto* layout = new QVBoxLayout(list.get());
  // Row 1 is sending 8,000,000 bytes, and 3,100,000 of them are marked done (about 39 %).
  auto* running =
      new TransferRow(1, sending_label(QStringLiteral("holiday-photos.zip")), 8'000'000);
  running->set_progress(3'100'000);
  auto* saved = new TransferRow(2, receiving_label(QStringLiteral("budget.xlsx")), 52'000);
  saved->finish(true, QStringLiteral("saved"));
  // The file name carries markup, so the picture shows whether a row draws names as text or as
  // rich text.
  auto* failed = new TransferRow(3, receiving_label(QStringLiteral("<b>notes</b>.txt")), 1000);
  // Progress is set before finish(false), so the failed row shows how far it got: 400 of 1000
  // bytes.
  failed->set_progress(400);
  failed->finish(false, QStringLiteral("cancelled by the peer"));
  // Each row is cast to QWidget so the braced list has one element type. addWidget then parents
  // each row to the list.
  for (QWidget* row : {static_cast<QWidget*>(running), static_cast<QWidget*>(saved),
                       static_cast<QWidget*>(failed)})
    layout->addWidget(row);
  return list;
}

// A form with a masked password field and its reveal action, either left masked or triggered once.
std::unique_ptr<QWidget> password_field(bool revealed) {
  auto form = std::make_unique<QWidget>();
  form->setMinimumWidth(420);
  auto* layout = new QFormLayout(form.get());
  auto* field = new QLineEdit(QStringLiteral("correct horse battery"));
  field->setEchoMode(QLineEdit::Password);
  // The action returned here is what reveals the text; triggering it once gives the "revealed"
  // state.
  QAction* eye = add_password_reveal(field);
  // One trigger switches away from the Password echo mode set just above.
  if (revealed) eye->trigger();
  layout->addRow(tr_text("Password:"), field);
  auto* connect = new QPushButton(tr_text("Connect"));
  connect->setObjectName(QStringLiteral("Primary"));
  layout->addRow(QString(), connect);
  return form;
}

// A session that is never called: the viewer window shows what it is told.
class StillViewerPort : public ViewerPort {
 public:
  // Starts empty. viewer_window fills it for every state except "connecting", and it is sent again
  // through host_info.
  QVariantMap info;
  // The whiteboard this port hands to the window. wb_set_open and wb_add_op update it, so a shape
  // added in a scene reaches what the window draws.
  Whiteboard board;

  QString peer_id() const override { return QStringLiteral("481203977"); }
  bool is_live() const override { return true; }
  // Returns the filled map, so the window's own queries see the same monitors and rights as the
  // host_info signal.
  QVariantMap peer_info() const override { return info; }
  QVariantMap remote() const override { return {}; }
  bool awaiting_totp() const override { return false; }
  QString identity_state() const override { return QStringLiteral("trusted"); }
  QString peer_fingerprint() const override { return {}; }
  QString stored_fingerprint() const override { return {}; }
  // A fixed rate, so the frame-rate readout is the same in every picture.
  double measured_fps() const override { return 19.6; }
  Whiteboard* whiteboard() override { return &board; }
  void request_stream(int, int, int, QSize, const QString&) override {}
  void set_quality(int, int, QSize) override {}
  void request_modes() override {}
  void match_resolution(int, int) override {}
  void restore_resolution() override {}
  void send_mouse(const QString&, double, double, const QString&, int, bool) override {}
  void send_key(int, int, bool, const QString&) override {}
  void request_camera() override {}
  void stop_camera() override {}
  void request_audio() override {}
  void stop_audio() override {}
  void send_totp_code(const QString&) override {}
  void close(const QString&) override {}
  // Forwarded to the board so the window's whiteboard toggle takes effect. The undo and clear
  // commands below do nothing.
  void wb_set_open(bool open) override { board.set_open(open); }
  void wb_add_op(const Json& op) override { board.add(op); }
  void wb_undo() override {}
  void wb_clear() override {}
  // No transfer id is ever given, so a file sent from the viewer starts nothing.
  std::optional<std::uint32_t> send_file(const QString&) override { return std::nullopt; }
  void accept_file(int, const std::optional<QString>&) override {}
  void reject_file(int) override {}
  void cancel_file(int) override {}
  std::optional<SessionFacts> session_facts() const override { return std::nullopt; }
  ExplorerPort* make_explorer_port(QObject*) override { return nullptr; }
};

// Answers nothing and shows nothing, so a window can run its flows unattended.
class SilentPrompter : public Prompter {
 public:
  // Every question is answered no, whatever the tone.
  bool ask(QWidget*, const QString&, const QString&, Tone, bool) override { return false; }
  void warn(QWidget*, const QString&, const QString&) override {}
  void inform(QWidget*, const QString&, const QString&) override {}
  // Every text, file or folder question ends as if cancelled.
  std::optional<QString> get_text(QWidget*, const QString&, const QString&, const QString&,
                                  QLineEdit::EchoMode) override {
    return std::nullopt;
  }
  std::optional<QString> open_file(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
  std::optional<QString> save_file(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
  std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override {
    return std::nullopt;
  }
};

// Silent, but picks this folder whenever one is asked for.
class ScriptedFolder : public SilentPrompter {
 public:
  // Returns whatever folder was last set, which is empty until a scene sets it.
  std::optional<QString> choose_folder(QWidget*, const QString&, const QString&) override {
    return folder;
  }
  QString folder;
};

// A remote desktop to look at: a wallpaper, two windows and a task bar.
QImage remote_desktop() {
  // 1600 x 900, matching the source size that viewer_window reports in stream_info.
  QImage image(1600, 900, QImage::Format_BGR888);
  QPainter painter(&image);
  QLinearGradient sky(0, 0, 0, 900);
  sky.setColorAt(0, QColor(32, 74, 135));
  sky.setColorAt(1, QColor(116, 160, 204));
  painter.fillRect(image.rect(), sky);
  // Two overlapping windows, each with a 34 px dark title bar and eight text lines spaced 36 px
  // apart.
  for (const QRect& r : {QRect(120, 100, 700, 460), QRect(760, 260, 640, 420)}) {
    painter.fillRect(r, QColor(246, 246, 246));
    painter.fillRect(QRect(r.x(), r.y(), r.width(), 34), QColor(60, 60, 70));
    painter.setPen(QColor(40, 40, 40));
    // Line ends step back by 0, 80 or 160 px in turn. In the first window (right edge 819) the
    // second line ends at 819 − 60 − 80 = 679.
    for (int line = 0; line < 8; ++line)
      painter.drawLine(r.x() + 24, r.y() + 70 + line * 36, r.right() - 60 - (line % 3) * 80,
                       r.y() + 70 + line * 36);
  }
  // A 40 px task bar along the bottom edge, from y 860 to 900.
  painter.fillRect(QRect(0, 860, 1600, 40), QColor(20, 20, 24));
  return image;
}

// One Settings object shared by every viewer-window scene, stored under the system temporary
// folder.
Settings& gallery_settings() {
  // Never saved, and the defaults are what the windows should show.
  static Settings settings{std::filesystem::temp_directory_path() / "quelvar-gallery-none.json"};
  return settings;
}

// The viewer window in one of its states, at its own size of 1280 x 800.
std::unique_ptr<QWidget> viewer_window(const std::string& state) {
  // Static so it outlives each window, which may still reach the prompter while it is shown or
  // destroyed.
  static SilentPrompter silent;
  // Installs the silent prompter only while the window is built and fed its signals below.
  ScopedPrompter quiet(&silent);
  auto* port = new StillViewerPort;
  // "connecting" keeps the port's info empty: no monitors and no input or whiteboard rights.
  if (state != "connecting") {
    port->info = {{QStringLiteral("monitors"),
                   QVariantList{QVariantMap{{"index", 0}, {"width", 1600}, {"height", 900}},
                                QVariantMap{{"index", 1}, {"width", 1280}, {"height", 1024}}}},
                  {QStringLiteral("can_input"), true},
                  {QStringLiteral("can_whiteboard"), true}};
  }
  auto window = std::make_unique<ViewerWindow>(port, gallery_settings());
  window->setFixedSize(1280, 800);
  // The connecting picture is taken before any signal, so the window shows its state before host
  // info arrives.
  if (state == "connecting") return window;
  // Host info comes before the first frame and the stream info, as a session would deliver it.
  emit port->host_info(port->info);
  emit port->frame_ready(remote_desktop());
  emit port->stream_info({{"source_width", 1600},
                          {"source_height", 900},
                          {"width", 1280},
                          {"height", 720},
                          {"codec", "h264"},
                          {"backend", "xshm"}});
  emit port->stats(
      {{"path", "direct"}, {"rtt_ms", 23.4}, {"down_bps", 1.8e6}, {"up_bps", 12000.0}});
  // Only the streaming state has a file copy under way: transfer 3 at 1.2 of 4 MB.
  if (state == "streaming") {
    emit port->file_progress(3, 1'200'000, 4'000'000, QStringLiteral("send"));
  } else if (state == "whiteboard") {
    // Triggering the window's own "whiteboard" action opens the board through wb_set_open. The
    // rectangle is then added straight to the port's board.
    window->findChild<QAction*>(QStringLiteral("whiteboard"))->trigger();
    port->wb_add_op(new_op("rect", "#ff3b30", 5.0, {{0.1, 0.12}, {0.5, 0.6}}));
  } else if (state == "ended") {
    emit port->disconnected(QStringLiteral("the peer ended the session"));
  }
  return window;
}

// The two-factor question exactly as the viewer window asks it.
std::unique_ptr<QWidget> two_factor_prompt(const QString& note) {
  // The same factory the viewer uses, so the picture matches what it shows. The note adds text
  // under the question, such as the rejected-code note.
  return std::unique_ptr<QWidget>(QtPrompter::make_input_dialog(
      nullptr, totp_prompt_title(), totp_prompt_text(note), QString(), QLineEdit::Normal));
}

// The main window needs a manager and sessions to show; these stand still.
class StillDesk : public DeskManager {
 public:
  // Every command is ignored. The scenes change the window only through the signals that
  // main_window emits on this object.
  QString device_id() const override { return QStringLiteral("481203977"); }
  void start() override {}
  void stop() override {}
  void reconnect(int) override {}
  void connect_to(const QString&, const QString&) override {}
  void accept_incoming(const QString&, bool) override {}
  void reject_incoming(const QString&, const QString&) override {}
};

class StillVisitor : public HostVisitor {
 public:
  // An empty id is kept as given; main_window uses one for the watch-only visitor.
  StillVisitor(QString id, bool watch, QObject* parent, bool unattended = false)
      : HostVisitor(parent), id_(std::move(id)), watch_(watch), unattended_(unattended) {}
  Whiteboard board;
  Whiteboard* whiteboard() override { return &board; }
  QString peer_device_id() const override { return id_; }
  bool watch_only() const override { return watch_; }
  // Input is allowed exactly when the visitor is not watch-only.
  bool input_allowed() const override { return !watch_; }
  void set_input_allowed(bool) override {}
  void set_files_enabled(bool) override {}
  void announce_capabilities() override {}
  void set_consent_available(bool) override {}
  void answer_media_consent(int, bool) override {}
  void send_clipboard(int, const QByteArray&) override {}
  void close(const QString&) override {}
  void send_file(const QString&) override {}
  void accept_file(int, const std::optional<QString>&) override {}
  void reject_file(int) override {}
  void cancel_file(int) override {}
  // Lets main_window show one visitor as having come in unattended.
  bool unattended() const override { return unattended_; }

 private:
  QString id_;
  bool watch_;
  bool unattended_;
};

// Settings for the main-window scenes, in a temporary folder that lives as long as the program.
Settings& still_settings() {
  static QTemporaryDir dir;
  static Settings settings(
      std::filesystem::path(dir.filePath(QStringLiteral("settings.json")).toStdString()));
  // Runs on every call, so each main-window scene gets the same password, codec and clipboard
  // choice, and the language that is current at that moment.
  settings.update({{"session_password", "k7Ramq2PxW"},
                   {"codec", "h264"},
                   {"allow_clipboard", true},
                   {"language", i18n::current()}});
  return settings;
}

// The lock-screen helper in a state of the gallery's choosing; asking for a
// change does nothing.
class StillHelper : public LockScreenHelper {
 public:
  // `status` is the text the helper reports, and main_window passes it through unchanged.
  explicit StillHelper(std::string status) : status_(std::move(status)) {}
  std::string status() override { return status_; }
  // Asking the helper to change state always fails and changes nothing.
  bool request(bool) override { return false; }

 private:
  std::string status_;
};

// `paused`: the status line of a pause of unattended access (a caller's, or
// everyone's when the caller is empty). `helper`: the lock-screen helper's
// status as the settings tab shows it.
std::unique_ptr<QWidget> main_window(int width, bool settings_tab, int height = 640,
                                     std::optional<QString> paused = std::nullopt,
                                     const std::string& helper = "unsupported") {
  // One desk shared by all main-window scenes. Each new window connects to it, and the signals
  // emitted below reach that window.
  static StillDesk desk;
  MainWindowOptions options;
  options.tray_available = false;
  options.clipboard = false;
  // Two fixed monitors, so the settings tab lists the same displays on any machine.
  options.probe.monitors = [] {
    return std::vector<Monitor>{{0, 0, 0, 1920, 1080, true, "DP-1"},
                                {1, 1920, 0, 1280, 1024, false, "HDMI-1"}};
  };
  options.probe.h264_available = [] { return true; };
  // The helper status for this scene, which the settings tab shows.
  options.probe.helper = std::make_shared<StillHelper>(helper);
  auto window = std::make_unique<MainWindow>(desk, still_settings(), options);
  // The server is shown as connected and the last outgoing attempt as failed. The failure reason
  // carries markup to show how the window prints peer text.
  emit desk.server_state(true, QStringLiteral("connected to the rendezvous server"));
  emit desk.outgoing_state(QStringLiteral("failed"), QStringLiteral("<b>wrong</b> password"));
  // First visitor: full control, unattended. Its parent is the window, so it is deleted with the
  // window.
  emit desk.host_started(
      new StillVisitor(QStringLiteral("500600700"), false, window.get(), /*unattended=*/true));
  // Second visitor: watch-only with an empty device id. It also gets relay statistics without a
  // download rate.
  auto* watcher = new StillVisitor(QString(), true, window.get());
  emit desk.host_started(watcher);
  emit watcher->stats({{"path", "relay"}, {"rtt_ms", 38.0}, {"up_bps", 512000.0}});
  // Only the paused scenes emit this. The third argument is 12 when no caller is given (everyone)
  // and 3 for a named caller.
  if (paused) emit desk.unattended_paused(*paused, 4, paused->isEmpty() ? 12 : 3);
  // Tab 1 of the first tab widget found is taken to be the settings tab.
  if (settings_tab) window->findChild<QTabWidget*>()->setCurrentIndex(1);
  // The size is fixed only after the signals, so content they add does not decide the grabbed
  // size.
  window->setFixedSize(width, height);
  return window;
}

// The shared-folders dialog over a settings file of its own.
std::unique_ptr<QWidget> shared_folders(const Json& folders, bool full) {
  // All three shared-folder scenes share this settings file.
  static QTemporaryDir dir;
  static Settings settings(
      std::filesystem::path(dir.filePath(QStringLiteral("shares.json")).toStdString()));
  // Both keys are written each time, so a folder list or explorer flag from the last scene does
  // not carry over.
  settings.update({{"shared_folders", folders}, {"full_explorer", full}});
  return std::make_unique<SharedFoldersDialog>(settings);
}

// Answers what the file window asks with nothing; the scenes feed it.
class StillExplorerPort : public ExplorerPort {
 public:
  void request_roots() override {}
  void list(const QString&) override {}
  void pull(const QString&, qint64, const QString&) override {}
  // Every push is accepted with the next id, starting at 1. The first push in a scene is therefore
  // transfer 1.
  std::optional<std::uint32_t> push(const QString&, const QString&) override { return next++; }
  std::uint32_t next = 1;
};

// A listing entry as the file window expects it: the name, the full path made from folder and
// name, a folder flag and a size.
QVariantMap listed(const char* name, const QString& folder, bool dir, qint64 size) {
  return {{"name", QLatin1String(name)},
          {"path", folder + QLatin1Char('/') + QLatin1String(name)},
          {"dir", dir},
          {"size", size}};
}

// The file window in the middle of work: a shared folder open on the
// remote side, a folder of this machine, and copies in every state.
std::unique_ptr<QWidget> file_transfer(const std::string& state) {
  // The prompter is installed only for the build. The scripted folder below briefly replaces it
  // during the pulls.
  static SilentPrompter silent;
  ScopedPrompter quiet(&silent);
  // Static, so the files written below are kept between scenes and languages and are rewritten in
  // place.
  static QTemporaryDir local;
  for (const char* name : {"budget.ods", "holiday.jpg", "notes.txt", "report.pdf"}) {
    QFile file(local.filePath(QLatin1String(name)));
    // Sizes depend on the first letter, so each file shows a different size. For "budget.ods", 'b'
    // is 98, giving 4096 + 98,000 = 102,096 bytes.
    if (file.open(QIODevice::WriteOnly)) file.write(QByteArray(4096 + 1000 * name[0], 'x'));
  }
  // A subfolder, so the local pane also lists a folder entry.
  QDir(local.path()).mkpath(QStringLiteral("Drafts"));
  auto* port = new StillExplorerPort;
  auto dialog = std::make_unique<FileTransferDialog>(port, QStringLiteral("481 203 977"));
  // The dialog becomes the port's parent, so the port is deleted with it.
  port->setParent(dialog.get());
  dialog->setFixedSize(1040, 620);
  // The local pane has to be open before the remote listing and copies below, because they use the
  // local folder.
  dialog->open_local(local.path());
  // The remote side reports no roots and a policy line; no copies are made.
  if (state == "no-shares") {
    emit port->listing({{"path", ""},
                        {"roots", QVariantList()},
                        {"policy", "No folders are shared, so nothing can be browsed."}});
    return dialog;
  }
  // A listing with no parent, showing the folder as a share root with two folders and three files.
  const QString share = QStringLiteral("/home/dana/Projects");
  emit port->listing(
      {{"path", share},
       {"parent", QVariant()},
       {"entries", QVariantList{listed("designs", share, true, 0), listed("invoices", share, true, 0),
                                listed("report.pdf", share, false, 734003),
                                listed("slides.odp", share, false, 5400000),
                                listed("summary.txt", share, false, 812)}}});
  // A pulled report that landed beside an older one, a pull under way, a
  // push waiting for the other side's verdict and a refused pull.
  const QString into = dialog->local_folder();
  {
    // Any folder question asked during these pulls is answered with the local folder, so they go
    // ahead with no dialog shown.
    static ScriptedFolder answer;
    answer.folder = into;
    ScopedPrompter choose(&answer);
    // Selects the third, fourth and fifth remote rows one at a time, clearing the selection first
    // each time, and pulls each one.
    for (int i : {2, 3, 4}) {
      dialog->remote_pane()->list()->clearSelection();
      dialog->remote_pane()->list()->topLevelItem(i)->setSelected(true);
      dialog->copy_to_local();
    }
  }
  // Ids 2 and 4 are accepted into the local folder. Id 2 then finishes under a new name next to
  // the existing report, and id 4 stays at 2.1 of 5.4 MB.
  emit port->auto_accepted(2, QStringLiteral("report.pdf"), 734003, into);
  emit port->auto_accepted(4, QStringLiteral("slides.odp"), 5400000, into);
  emit port->finished(2, true, QStringLiteral("saved"), QStringLiteral("receive"),
                      into + QStringLiteral("/report (1).pdf"));
  emit port->progress(4, 2100000, 5400000, QStringLiteral("receive"));
  // Selects one local row and pushes it. StillExplorerPort gives that push id 1, which the "send"
  // progress below fills to 5000 of 5000 bytes.
  dialog->local_pane()->list()->topLevelItem(3)->setSelected(true);
  dialog->copy_to_remote();
  emit port->progress(1, 5000, 5000, QStringLiteral("send"));
  // The remote side refuses the pull of summary.txt; the refusal names the request type and the
  // path.
  emit port->refused(QStringLiteral("that file is not available"), QStringLiteral("fs_pull"),
                     share + QStringLiteral("/summary.txt"));
  return dialog;
}

// Facts for the session-information dialog. The relayed case also reports a changed identity,
// while the direct case reports a trusted one.
SessionFacts gallery_facts(bool relayed) {
  SessionFacts facts;
  facts.relayed = relayed;
  facts.address = relayed ? QStringLiteral("203.0.113.7:3478") : QStringLiteral("198.51.100.24:51034");
  facts.identity_state = relayed ? QStringLiteral("changed") : QStringLiteral("trusted");
  facts.peer_fingerprint =
      QStringLiteral("9f2c41d07be35a8862c0f4e1d93b7a5c0e6f218d4b7a90c3e5f61728394a5b6c");
  facts.own_fingerprint =
      QStringLiteral("3a7d9e01c45b68f2a0d3e7b91c2f5a48d6e0b3c7f1a29d8e4b5c60718293a4b5");
  facts.server_pin =
      QStringLiteral("c1d2e3f405162738495a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f80912");
  return facts;
}

// The whiteboard overlay's bar, in follow mode or drawing with the text tool.
std::unique_ptr<QWidget> whiteboard_bar(bool drawing) {
  // Static, so it outlives every bar built on it. The bar covers a full 1920 x 1080 screen.
  static StillVisitor visitor(QStringLiteral("500600700"), false, nullptr);
  auto bar = std::make_unique<HostWhiteboardOverlay>(&visitor, QRect(0, 0, 1920, 1080));
  if (drawing) {
    // Index 6 of the tool box is the text tool this scene paints, shown with size 18.
    bar->tool_box()->setCurrentIndex(6);
    bar->size_slider()->setValue(18);
    // Checked without switching the surface: the bar is what is painted.
    const QSignalBlocker block(bar->draw_button());
    bar->draw_button()->setChecked(true);
  }
  return bar;
}

// The About box before a check, after one found a release, and after one failed.
std::unique_ptr<QWidget> about_box(const std::string& state) {
  // Never started: the states are told to the box as a finished check would.
  static updates::UpdateCheck check{updates::UpdateSource{}};
  // Static, so the same object can emit for every About box. The fixed size is set before any
  // state is shown.
  auto dialog = std::make_unique<AboutDialog>(check);
  dialog->setFixedSize(660, 720);
  // "idle" emits nothing. The other two states emit the signal that a finished check would.
  if (state == "update-available")
    emit check.found(QStringLiteral("9.1.0"),
                     QStringLiteral("Faster screen updates on slow links.\nA sharper whiteboard."),
                     QString::fromLatin1(updates::PUBLISHER_WEBSITE), true);
  else if (state == "failed")
    emit check.failed(tr_text("The update information failed its signature check and was "
                              "ignored. This can mean the download site has been tampered with."));
  return dialog;
}

// The unattended-access dialogs on settings of their own, so the main
// window's scenes keep theirs.
Settings& access_settings(const Json& values) {
  // One settings file for the two-factor and allowed-id dialogs, kept apart from the main
  // window's.
  static QTemporaryDir dir;
  static Settings settings(
      std::filesystem::path(dir.filePath(QStringLiteral("settings.json")).toStdString()));
  // The defaults are reset on each call: no secret, the code required for unattended access, no
  // restriction and an empty list. The given values are then applied one key at a time.
  settings.update({{"totp_secret", nullptr},
                   {"require_totp_unattended", true},
                   {"restrict_incoming", false},
                   {"allowed_ids", Json::array()}});
  for (const auto& [key, value] : values.items()) settings.set(key, value);
  return settings;
}

// `state`: "none" (no key yet), "new-key" (a new key proved with a code),
// or "stored" (a key kept from before, not shown).
std::unique_ptr<QWidget> two_factor(const std::string& state) {
  // Only "stored" starts with a secret in the settings. "none" and "new-key" start without one.
  Settings& settings =
      access_settings(state == "stored" ? Json{{"totp_secret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI"}}
                                        : Json::object());
  // The clock always returns the same moment, 1,700,000,000 seconds, so the dialog and the code
  // computed below agree.
  auto dialog = std::make_unique<TwoFactorDialog>(settings, QStringLiteral("481203977"), nullptr,
                                                  [] { return 1'700'000'000.0; });
  // Taller than the offscreen screen lets a window grow by itself.
  dialog->setFixedSize(600, 800);
  if (state == "new-key") {
    // new_key fills the key field. The code for that key at the fixed moment is then typed and
    // checked, so the picture shows a proved key.
    dialog->new_key();
    dialog->code_field()->setText(QString::fromStdString(
        twofactor::current_code(dialog->key_field()->text().toStdString(), 1'700'000'000.0)));
    dialog->check();
  }
  return dialog;
}

// `restricted`: the restriction on, over a list of three.
std::unique_ptr<QWidget> allowed_ids(bool restricted) {
  Settings& settings = access_settings(
      restricted ? Json{{"restrict_incoming", true},
                        {"allowed_ids", Json::array({"481203977", "500600700", "123456789"})}}
                 : Json{{"allowed_ids", Json::array({"481203977"})}});
  auto dialog = std::make_unique<AllowedIdsDialog>(settings);
  // An id is typed into the entry but not added, so the picture shows a half-made entry beside the
  // list.
  dialog->entry()->setText(QStringLiteral("800-900-100"));
  return dialog;
}

// The stores behind the Contacts scenes, filled once: three contacts (one
// with a saved password, one with a note) and three recent connections.
struct AddressBook {
  QTemporaryDir dir;
  ContactsStore contacts{std::filesystem::path(dir.filePath("contacts.json").toStdString())};
  HistoryStore history{std::filesystem::path(dir.filePath("history.json").toStdString())};
  // The constructor fills the stores once per program. The third contact has an empty name, and
  // the first history entry has no screenshot.
  AddressBook() {
    contacts.add_or_update("Dana at the office", "481203977", "the desk by the window");
    contacts.add_or_update("Home server", "500600700");
    contacts.add_or_update("", "123456789", "print room");
    // A plain desktop image, used as the screenshot of the two history entries that have one.
    QImage screen(1280, 800, QImage::Format_RGB888);
    screen.fill(QColor(0x2d, 0x5b, 0x8a));
    QPainter p(&screen);
    p.fillRect(80, 60, 700, 460, QColor(0xf2, 0xf2, 0xf2));
    p.fillRect(0, 760, 1280, 40, QColor(0x22, 0x22, 0x22));
    p.end();
    // Recorded in this order, from oldest to newest visit.
    history.record("700800900", "", std::nullopt);
    history.record("500600700", "Home server", screen);
    history.record("481203977", "Dana at the office", screen);
  }
};

// Built on first use and shared by the Contacts tab and the contact dialog.
AddressBook& address_book() {
  static AddressBook book;
  return book;
}

std::unique_ptr<QWidget> contacts_tab(bool empty) {
  // Separate, never-filled stores, so the empty tab truly has no contacts or history.
  static QTemporaryDir none;
  static ContactsStore no_contacts{
      std::filesystem::path(none.filePath("contacts.json").toStdString())};
  static HistoryStore no_history{std::filesystem::path(none.filePath("history.json").toStdString())};
  AddressBook& book = address_book();
  // The filled tab reads the address book's stores, the same ones the contact dialog uses.
  auto tab = empty ? std::make_unique<ContactsTab>(no_contacts, no_history)
                   : std::make_unique<ContactsTab>(book.contacts, book.history);
  tab->setFixedSize(820, 720);
  return tab;
}

// `edit`: the contact with a saved password, else a new one half typed.
std::unique_ptr<QWidget> contact_dialog(bool edit) {
  AddressBook& book = address_book();
  std::optional<Contact> contact;
  if (edit) {
    // A copy of the first listed contact. The password mark set next changes only this copy, not
    // the store.
    contact = book.contacts.list().front();
    contact->password_enc = "sealed";  // how a saved password looks to the dialog
  }
  auto dialog = std::make_unique<ContactDialog>(book.contacts, contact);
  // In the add case, the dialog's first line edit gets a name, so the dialog is shown partly
  // filled.
  if (!edit) dialog->findChild<QLineEdit*>()->setText(QStringLiteral("Build machine"));
  return dialog;
}

// The wake dialog on a machine with four adapters (three are listed).
std::unique_ptr<QWidget> wake_dialog() {
  // Settings of its own in a temporary folder, so the wake dialog shares no state with the other
  // scenes.
  static QTemporaryDir dir;
  static Settings settings(std::filesystem::path(dir.filePath("wake.json").toStdString()));
  WakeDialog::Network network;
  // Sending does nothing and returns 0, so no packet leaves the machine.
  network.send = [](const std::string&) { return 0; };
  // Four fixed adapter addresses, so the dialog lists the same adapters on any machine.
  network.local_macs = [] {
    return std::vector<std::string>{"3C:52:82:1A:00:7F", "00:1B:21:AC:4E:02", "F4:8E:38:9D:11:C0",
                                    "02:42:AC:11:00:02"};
  };
  auto dialog = std::make_unique<WakeDialog>(settings, nullptr, network);
  // The typed address uses dashes and lower case, so the picture shows how the field takes that
  // form.
  dialog->mac_field()->setText(QStringLiteral("00-1b-21-ac-4e-02"));
  return dialog;
}

// A documentation window at the size it opens with.
std::unique_ptr<QWidget> document_window(DocumentWindow* window) {
  // Takes ownership of the window it is given.
  window->setFixedSize(760, 640);
  return std::unique_ptr<QWidget>(window);
}

// Builds the list fresh on each call. Each entry's lambda makes its widget only when paint asks
// for it.
std::vector<Scene> scenes() {
  std::vector<Scene> all = {
      {"incoming-request", "waiting", [] { return incoming_request(false, false); }},
      {"incoming-request", "armed-watch-only", [] { return incoming_request(true, true); }},
      {"file-offer", "waiting",
       [] { return file_offer(QStringLiteral("quarterly report.pdf"), 3'565'158, false); }},
      {"file-offer", "armed-hostile-name",
       [] { return file_offer(QStringLiteral("<i>invoice</i>\u202Efdp.exe"), 48'213, true); }},
      {"media-consent", "waiting", [] { return media_consent(QStringLiteral("camera"), false); }},
      {"media-consent", "armed", [] { return media_consent(QStringLiteral("microphone"), true); }},
      {"transfer-rows", "mixed", transfer_rows},
      {"password-field", "masked", [] { return password_field(false); }},
      {"password-field", "revealed", [] { return password_field(true); }},
      {"message-box", "warning",
       [] {
         return std::unique_ptr<QWidget>(
             QtPrompter::make_message_box(nullptr, QMessageBox::Warning, invalid_id_title(),
                                          invalid_id_text(), QMessageBox::Ok, QMessageBox::Ok));
       }},
      // A host's own words about a failed change, shown as text, never as markup.
      {"message-box", "warning-peer-markup",
       [] {
         return std::unique_ptr<QWidget>(QtPrompter::make_message_box(
             nullptr, QMessageBox::Warning, tr_text("Resolution change failed"),
             as_plain_text(QStringLiteral("<b>trust me</b> <a href='x'>click</a>")),
             QMessageBox::Ok, QMessageBox::Ok));
       }},
      {"message-box", "restore-resolution",
       [] {
         return std::unique_ptr<QWidget>(QtPrompter::make_message_box(
             nullptr, QMessageBox::Question, restore_question_title(), restore_question_text(),
             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes));
       }},
      {"text-input", "password",
       [] {
         return std::unique_ptr<QWidget>(QtPrompter::make_input_dialog(
             nullptr, tr_text("Unattended password"), tr_text("Unattended password:"),
             QStringLiteral("secret"), QLineEdit::Password));
       }},
      {"viewer-window", "connecting", [] { return viewer_window("connecting"); }},
      {"viewer-window", "streaming", [] { return viewer_window("streaming"); }},
      {"viewer-window", "whiteboard", [] { return viewer_window("whiteboard"); }},
      {"viewer-window", "ended", [] { return viewer_window("ended"); }},
      {"two-factor-prompt", "first", [] { return two_factor_prompt(QString()); }},
      {"about", "idle", [] { return about_box("idle"); }},
      {"about", "update-available", [] { return about_box("update-available"); }},
      {"about", "failed", [] { return about_box("failed"); }},
      {"user-guide", "top", [] { return document_window(open_user_guide()); }},
      {"system-documentation", "top", [] { return document_window(open_system_documentation()); }},
      {"shared-folders", "some-folders",
       [] {
         return shared_folders(Json::array({"/home/dana/Projects", "/srv/exchange/incoming"}),
                               false);
       }},
      {"shared-folders", "empty", [] { return shared_folders(Json::array(), false); }},
      {"shared-folders", "full-explorer",
       [] { return shared_folders(Json::array({"/home/dana/Projects"}), true); }},
      {"whiteboard-bar", "follow", [] { return whiteboard_bar(false); }},
      {"whiteboard-bar", "draw-text", [] { return whiteboard_bar(true); }},
      {"two-factor", "none", [] { return two_factor("none"); }},
      {"two-factor", "new-key", [] { return two_factor("new-key"); }},
      {"two-factor", "stored", [] { return two_factor("stored"); }},
      {"allowed-ids", "restricted", [] { return allowed_ids(true); }},
      {"allowed-ids", "open", [] { return allowed_ids(false); }},
      {"wake-dialog", "typed", [] { return wake_dialog(); }},
      {"contacts-tab", "filled", [] { return contacts_tab(false); }},
      {"contacts-tab", "empty", [] { return contacts_tab(true); }},
      {"contact-dialog", "add", [] { return contact_dialog(false); }},
      {"contact-dialog", "edit-saved-password", [] { return contact_dialog(true); }},
      {"two-factor-prompt", "rejected", [] { return two_factor_prompt(totp_rejected_note()); }},
      {"file-transfer", "copying", [] { return file_transfer("copying"); }},
      {"file-transfer", "no-shares", [] { return file_transfer("no-shares"); }},
      {"session-info", "direct-trusted",
       [] {
         return std::make_unique<SessionInfoDialog>(gallery_facts(false),
                                                    QStringLiteral("481 203 977"));
       }},
      {"session-info", "relayed-changed",
       [] {
         return std::make_unique<SessionInfoDialog>(gallery_facts(true),
                                                    QStringLiteral("481 203 977"));
       }},
  };
  // The main-window scenes, added after all the others.
  const std::vector<Scene> main_window_scenes = {
      {"main-window", "connect-wide", [] { return main_window(960, false); }},
      {"main-window", "connect-narrow", [] { return main_window(700, false); }},
      {"main-window", "settings-wide", [] { return main_window(960, true); }},
      {"main-window", "settings-narrow", [] { return main_window(700, true); }},
      {"main-window", "settings-whole", [] { return main_window(960, true, 1320); }},
      {"main-window", "settings-helper-running",
       [] { return main_window(960, true, 1320, std::nullopt, "running"); }},
      {"main-window", "settings-helper-stopped",
       [] { return main_window(700, true, 1320, std::nullopt, "stopped"); }},
      {"main-window", "settings-helper-missing",
       [] { return main_window(700, true, 1320, std::nullopt, "not installed"); }},
      {"main-window", "unattended-paused-caller",
       [] { return main_window(960, false, 640, QStringLiteral("500600700")); }},
      {"main-window", "unattended-paused-everyone",
       [] { return main_window(700, false, 640, QString()); }},
  };
  // The main-window scenes are appended last, so they are painted after every other scene for each
  // theme.
  all.insert(all.end(), main_window_scenes.begin(), main_window_scenes.end());
  return all;
}

// Returns true only if the PNG was written and no visible toolbar overflowed. Both checks always
// run.
bool paint(const Scene& scene, const QDir& out, const std::string& theme, const std::string& lang) {
  // The widget is destroyed when paint returns, after the grab and the toolbar check.
  std::unique_ptr<QWidget> widget = scene.build();
  widget->show();
  // Armed consent buttons enable themselves on the next turn of the loop.
  settle([&] {
    // While the scene is armed, this waits for every button named "Consent" to become enabled.
    // Other scenes pass on the first check.
    for (QPushButton* button : widget->findChildren<QPushButton*>(QStringLiteral("Consent")))
      if (!button->isEnabled() && std::string(scene.state).starts_with("armed")) return false;
    return true;
  });
  // adjustSize lets widgets without a fixed size grow to fit their content. One more pass of
  // events then lets the new layout settle before the grab.
  widget->adjustSize();
  settle();
  // WINDOW-STATE-THEME-LANGUAGE.png. The theme key and language code keep every combination apart
  // in one folder.
  const QString name = QStringLiteral("%1-%2-%3-%4.png")
                           .arg(QLatin1String(scene.window), QLatin1String(scene.state),
                                QString::fromStdString(theme), QString::fromStdString(lang));
  // The grab is saved even if a toolbar is about to be reported as overflowing.
  const bool saved = widget->grab().save(out.filePath(name));
  if (!saved) std::fprintf(stderr, "quelvar-gallery: cannot write %s\n", qPrintable(name));
  // A toolbar whose controls do not fit hides them behind its extension button.
  bool fits = true;
  for (QToolBar* bar : widget->findChildren<QToolBar*>()) {
    // Qt names the overflow button of each toolbar this way. If it is shown, some of the toolbar's
    // actions did not fit.
    auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    if (bar->isVisible() && more != nullptr && more->isVisible()) {
      std::fprintf(stderr, "quelvar-gallery: the %s toolbar of %s overflows (%d)\n",
                   qPrintable(bar->objectName()), qPrintable(name), bar->sizeHint().width());
      fits = false;
    }
  }
  // A failed save or an overflowing toolbar counts as one failed scene in main.
  return saved && fits;
}

}  // namespace

// Returns 2 for a missing output folder option or an unknown theme or language. It returns 1 if
// the folder cannot be made or any scene fails, and 0 otherwise.
int main(int argc, char** argv) {
  // The offscreen platform is used unless the caller chose another, so no display is needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // The main window opens the address book in the state folder: a private
  // one, so the pictures never show (or touch) the real user's.
  QTemporaryDir state;
  // Set before any window is built, so each window that reads APPDATA sees the private folder. The
  // folder lives until main returns.
  qputenv("APPDATA", state.path().toLocal8Bit());
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Paints Quelvar's windows in named states."));
  parser.addHelpOption();
  parser.addOption(
      {QStringLiteral("out"), QStringLiteral("Folder for the PNGs."), QStringLiteral("DIR")});
  parser.addOption(
      {QStringLiteral("theme"), QStringLiteral("Only this theme."), QStringLiteral("KEY")});
  parser.addOption(
      {QStringLiteral("language"), QStringLiteral("Only this language."), QStringLiteral("CODE")});
  parser.process(app);
  // Without --out nothing can be written, so the run stops before painting.
  if (!parser.isSet(QStringLiteral("out"))) {
    std::fputs("quelvar-gallery: --out DIR is required\n", stderr);
    return 2;
  }

  std::vector<std::string> themes;
  // With no --theme, every theme key is kept. With one, only the exact matching key is kept, and
  // an unknown name leaves the list empty.
  for (const auto& name : theme::theme_names())
    if (!parser.isSet(QStringLiteral("theme")) ||
        parser.value(QStringLiteral("theme")).toStdString() == name.key)
      themes.push_back(name.key);
  std::vector<std::string> languages;
  for (const auto& language : i18n::languages())
    if (!parser.isSet(QStringLiteral("language")) ||
        parser.value(QStringLiteral("language")).toStdString() == language.code)
      languages.push_back(language.code);
  // An empty list here means the given theme or language matched nothing.
  if (themes.empty() || languages.empty()) {
    std::fputs("quelvar-gallery: unknown theme or language\n", stderr);
    return 2;
  }

  const QDir out(parser.value(QStringLiteral("out")));
  // Creates the output folder and any parents it needs; it is fine if the folder already exists.
  if (!out.mkpath(QStringLiteral("."))) {
    std::fputs("quelvar-gallery: cannot create the output folder\n", stderr);
    return 1;
  }
  // Counts failed scenes across every language and theme. One failure is enough to make the exit
  // status 1.
  int failures = 0;
  for (const std::string& language : languages) {
    // Windows take their texts when they are built, so each is built afresh.
    i18n::set_language(language);
    i18n::apply_direction(&app, language);
    for (const std::string& key : themes) {
      // Each theme is applied before scenes() builds that theme's widgets, so every widget takes
      // the current theme and language.
      theme::apply(&app, key);
      for (const Scene& scene : scenes())
        if (!paint(scene, out, key, language)) ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
