/*
 * Builds a two-pane file transfer window. The remote pane shows listings that arrive from the host
 * through an ExplorerPort, while the local pane is read straight from this machine's file system;
 * a column of ExplorerRow widgets tracks each copy. A copy to the remote machine pushes each
 * selected file and binds its row to the returned transfer id at once. A copy to this machine
 * first queues a PendingPull for each file, which on_auto_accepted or on_refused later resolves
 * before any row is bound by id. Progress and finish events reach rows only through that
 * direction-and-id map, and host data is checked before it is shown.
 */
#include "qvr/ui/file_transfer_dialog.h"

#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "qvr/base/i18n.h"
#include "qvr/data/filetransfer.h"
#include "qvr/ui/dialogs.h"
#include "qvr/ui/explorerport.h"
#include "qvr/ui/mainwindow_parts.h"
#include "qvr/ui/prompter.h"
#include "qvr/ui/theme.h"
#include "qvr/ui/viewerwindow.h"
#include "qvr/ui/widgets.h"

namespace qvr::ui {
namespace {

namespace fs = std::filesystem;

// The first column of each tree item keeps its whole entry map under this role; a double-click and
// selected_files read it back.
constexpr int ENTRY_ROLE = Qt::UserRole;

QString window_title() { return tr_text("File transfer"); }

// The arrows point from the pane a file leaves to the pane it lands in, and
// the panes swap sides in a right-to-left layout.
QString arrow_to_local() {
  // In a left-to-right layout the remote pane sits on the left, so a copy to this machine points
  // right, and the reverse holds in right-to-left.
  return QGuiApplication::isRightToLeft() ? QStringLiteral("←") : QStringLiteral("→");
}
QString arrow_to_remote() {
  return QGuiApplication::isRightToLeft() ? QStringLiteral("→") : QStringLiteral("←");
}

QString last_component(const QString& path) {
  // The last component is taken by this platform's path rules, so "docs/report.pdf" gives
  // "report.pdf".
  return QString::fromStdString(fs::path(path.toStdString()).filename().string());
}

// This is a strict type check: a number or any other value that could be converted to text does
// not count.
bool is_text(const QVariant& value) { return value.typeId() == QMetaType::QString; }

// One entry of a host's listing as the panes use it, or nothing for anything
// malformed: the host is a peer, and its listing is outside data.
std::optional<QVariantMap> checked_entry(const QVariant& value, bool root) {
  // Entries that are not maps, or that lack a non-empty text name and path, are dropped.
  if (value.typeId() != QMetaType::QVariantMap) return std::nullopt;
  const QVariantMap in = value.toMap();
  const QVariant name = in.value(QStringLiteral("name"));
  const QVariant path = in.value(QStringLiteral("path"));
  if (!is_text(name) || !is_text(path) || name.toString().isEmpty() || path.toString().isEmpty())
    return std::nullopt;
  // A root entry is always a folder, whatever its dir flag says.
  const bool dir = root || in.value(QStringLiteral("dir")).toBool();
  bool ok = false;
  // Folders and unparsable sizes become 0 and negative sizes are raised to 0, so -5 and "abc" both
  // end up as 0.
  const qint64 size = in.value(QStringLiteral("size")).toLongLong(&ok);
  // Only these four keys survive, so the panes never see any other field the host sent.
  return QVariantMap{{QStringLiteral("name"), name},
                     {QStringLiteral("path"), path},
                     {QStringLiteral("dir"), dir},
                     {QStringLiteral("size"), dir || !ok ? qint64(0) : std::max<qint64>(0, size)}};
}

QVariantList checked_entries(const QVariant& list, bool roots) {
  QVariantList out;
  // Anything that is not a list of maps yields no entries. The cap counts accepted entries only,
  // so malformed ones do not use up the limit.
  for (const QVariant& value : list.toList()) {
    if (out.size() >= MAX_SHOWN_ENTRIES) break;
    if (auto entry = checked_entry(value, roots)) out.push_back(*entry);
  }
  return out;
}

QString item_count(qsizetype n) { return tr_text("%1 item(s)").arg(n); }

// A text of the host (its policy line, a refusal) in this machine's language
// when it is one of the known ones, else as it came, flattened.
QString host_text(const QString& text) {
  // Only this exact policy sentence, with a count of up to six digits, is recognised, so that its
  // number can be put into the translated sentence: "3 shared folder(s) are browsable." keeps its
  // 3.
  static const QRegularExpression counted(
      QStringLiteral("^(\\d{1,6}) shared folder\\(s\\) are browsable\\.$"));
  const QString flat = as_plain_text(text);
  if (const auto match = counted.match(flat); match.hasMatch())
    return tr_text("%1 shared folder(s) are browsable.").arg(match.captured(1));
  // Any other host text is passed to tr_text after flattening.
  return tr_text(flat.toStdString());
}

}  // namespace

// -- Panes ---------------------------------------------------------------------

ExplorerPane::ExplorerPane(const QString& title, QWidget* parent) : QGroupBox(title, parent) {
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  up_ = new QPushButton(QStringLiteral("↑"));
  up_->setFixedWidth(34);
  // The theme's padding would leave no room for the arrow in that width.
  up_->setStyleSheet(QStringLiteral("QPushButton { padding: 7px 0px; }"));
  up_->setToolTip(tr_text("Up one folder"));
  path_ = new QLineEdit;
  path_->setReadOnly(true);
  top->addWidget(up_);
  top->addWidget(path_, 1);
  layout->addLayout(top);

  list_ = new QTreeWidget;
  list_->setColumnCount(2);
  list_->setHeaderLabels({tr_text("Name"), tr_text("Size")});
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  // Only folders react to a double-click; the pane just emits the path, and the dialog decides how
  // the folder is opened.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    const QVariantMap entry = item->data(0, ENTRY_ROLE).toMap();
    if (entry.value(QStringLiteral("dir")).toBool())
      emit folder_opened(entry.value(QStringLiteral("path")).toString());
  });
  layout->addWidget(list_, 1);

  status_ = paragraph(QString());
  layout->addWidget(status_);
  // calm_ returns a warning status to the dim colour after WARNING_MS, unless another status
  // arrives first.
  calm_ = new QTimer(this);
  calm_->setSingleShot(true);
  calm_->setInterval(WARNING_MS);
  connect(calm_, &QTimer::timeout, this,
          [this] { set_text_colour(status_, theme::Role::TEXT_DIM); });
}

void ExplorerPane::show_entries(const QVariantList& entries, const QString& location) {
  // clear drops the old items, so each listing replaces the previous one as a whole.
  list_->clear();
  path_->setText(location);
  for (const QVariant& value : entries) {
    const QVariantMap entry = value.toMap();
    const bool dir = entry.value(QStringLiteral("dir")).toBool();
    auto* item = new QTreeWidgetItem(list_);
    // Item texts are never markup; the controls that reorder text are
    // taken out so that a name cannot pose as another.
    item->setIcon(0, style()->standardIcon(dir ? QStyle::SP_DirIcon : QStyle::SP_FileIcon));
    item->setText(0, strip_bidi_controls(entry.value(QStringLiteral("name")).toString()));
    // Folders show no size.
    if (!dir)
      item->setText(1, left_to_right(human_size(
                           static_cast<double>(entry.value(QStringLiteral("size")).toLongLong()))));
    item->setData(0, ENTRY_ROLE, entry);
  }
}

void ExplorerPane::set_status(const QString& text, bool warning) {
  status_->setText(text);
  set_text_colour(status_, warning ? theme::Role::WARNING : theme::Role::TEXT_DIM);
  // A new warning restarts the countdown, and an ordinary status stops it so that no pending
  // timeout remains.
  if (warning)
    calm_->start();
  else
    calm_->stop();
}

QVariantList ExplorerPane::selected_files() const {
  QVariantList out;
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list_->topLevelItem(i);
    const QVariantMap entry = item->data(0, ENTRY_ROLE).toMap();
    // Folders are skipped even when they are selected, because they cannot be copied as a whole.
    if (item->isSelected() && !entry.value(QStringLiteral("dir")).toBool()) out.push_back(entry);
  }
  return out;
}

// -- Rows ----------------------------------------------------------------------

ExplorerRow::ExplorerRow(const QString& name, bool to_remote, QWidget* parent)
    : QWidget(parent), name_(name), to_remote_(to_remote) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  label_ = plain_label(QString());
  bar_ = new QProgressBar;
  // The bar holds a percentage, not bytes, so large files never overflow its int range.
  bar_->setRange(0, 100);
  bar_->setValue(0);
  bar_->setFixedWidth(220);
  state_ = plain_label(QString());
  state_->setMinimumWidth(150);
  state_->setMaximumWidth(260);
  state_->setWordWrap(true);
  layout->addWidget(label_, 1);
  layout->addWidget(bar_);
  layout->addWidget(state_);
  set_name(name);
}

// The bar's value is the percentage, so it doubles as the row's reported progress.
int ExplorerRow::percent() const { return bar_->value(); }

QString ExplorerRow::state() const { return state_->text(); }

void ExplorerRow::set_name(const QString& name) {
  name_ = name;
  label_->setText(strip_bidi_controls(name) + QStringLiteral("  ") +
                  (to_remote_
                       ? arrow_to_remote() + QLatin1Char(' ') + tr_text("to the remote machine")
                       : arrow_to_local() + QLatin1Char(' ') + tr_text("from the remote machine")));
}

void ExplorerRow::set_progress(qint64 done, qint64 total) {
  // Once the row has ended, progress is ignored, so a late event cannot undo the final state. A
  // total of zero or less is skipped too, which keeps the division below from dividing by zero.
  if (ended_ || total <= 0) return;
  const qint64 clamped = std::clamp<qint64>(done, 0, total);
  // done is clamped first: 1536 of 4096 bytes gives 37 by integer division, and 5000 of 4096 gives
  // 100.
  bar_->setValue(static_cast<int>(clamped * 100 / total));
  state_->setText(left_to_right(human_size(static_cast<double>(clamped)) + QStringLiteral(" / ") +
                                human_size(static_cast<double>(total))));
}

void ExplorerRow::set_waiting(const QString& text) {
  // This has the same guard as set_progress, so a waiting text cannot replace a final one.
  if (ended_) return;
  state_->setText(text);
  set_text_colour(state_, theme::Role::TEXT_DIM);
}

void ExplorerRow::finish(bool ok, const QString& text) {
  ended_ = true;
  // A failed row keeps whatever percentage it had reached.
  if (ok) bar_->setValue(100);
  // Failure text is shown flattened, with the text as received in the tooltip.
  state_->setText(ok ? text : as_plain_text(text));
  state_->setToolTip(ok ? QString() : text);
  set_text_colour(state_, ok ? theme::Role::SUCCESS : theme::Role::DANGER);
}

// -- The window ----------------------------------------------------------------

FileTransferDialog::FileTransferDialog(ExplorerPort* port, const QString& peer_id, QWidget* parent)
    : QDialog(parent), port_(port) {
  setWindowTitle(window_title());
  resize(1040, 620);
  auto* layout = new QVBoxLayout(this);

  auto* panes = new QHBoxLayout;
  QString remote_title = tr_text("Remote machine");
  if (!peer_id.isEmpty()) remote_title += QStringLiteral("  (%1)").arg(left_to_right(peer_id));
  remote_ = new ExplorerPane(remote_title);
  local_ = new ExplorerPane(tr_text("This machine"));
  auto* middle = new QVBoxLayout;
  to_local_ = new QPushButton(arrow_to_local());
  to_local_->setObjectName(QStringLiteral("to_local"));
  to_local_->setFixedWidth(46);
  to_local_->setToolTip(tr_text("Copy the selected file to this machine"));
  to_remote_ = new QPushButton(arrow_to_remote());
  to_remote_->setObjectName(QStringLiteral("to_remote"));
  to_remote_->setFixedWidth(46);
  to_remote_->setToolTip(tr_text("Copy the selected file to the remote machine"));
  middle->addStretch(1);
  middle->addWidget(to_local_);
  middle->addWidget(to_remote_);
  middle->addStretch(1);
  panes->addWidget(remote_, 1);
  panes->addLayout(middle);
  panes->addWidget(local_, 1);
  layout->addLayout(panes, 1);

  auto* transfers = new QGroupBox(tr_text("Transfers"));
  auto* transfers_layout = new QVBoxLayout(transfers);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumHeight(110);
  auto* inner = new QWidget;
  rows_layout_ = new QVBoxLayout(inner);
  rows_layout_->setContentsMargins(0, 0, 0, 0);
  no_transfers_ = paragraph(tr_text("No transfers yet."));
  rows_layout_->addWidget(no_transfers_);
  rows_layout_->addStretch(1);
  scroll->setWidget(inner);
  transfers_layout->addWidget(scroll);
  layout->addWidget(transfers);

  layout->addLayout(close_button_row(this));

  connect(remote_, &ExplorerPane::folder_opened, this, &FileTransferDialog::open_remote);
  connect(local_, &ExplorerPane::folder_opened, this, &FileTransferDialog::open_local);
  connect(remote_->up_button(), &QPushButton::clicked, this, &FileTransferDialog::remote_up);
  connect(local_->up_button(), &QPushButton::clicked, this, &FileTransferDialog::local_up);
  connect(to_local_, &QPushButton::clicked, this, &FileTransferDialog::copy_to_local);
  connect(to_remote_, &QPushButton::clicked, this, &FileTransferDialog::copy_to_remote);
  if (port_) {
    connect(port_, &ExplorerPort::listing, this, &FileTransferDialog::on_listing);
    connect(port_, &ExplorerPort::refused, this, &FileTransferDialog::on_refused);
    connect(port_, &ExplorerPort::auto_accepted, this, &FileTransferDialog::on_auto_accepted);
    connect(port_, &ExplorerPort::progress, this, &FileTransferDialog::on_progress);
    connect(port_, &ExplorerPort::finished, this, &FileTransferDialog::on_finished);
  }

  // The local pane is filled at once from the home folder, while the remote pane waits for the
  // reply with the roots. Its Up button stays off because the roots list has nothing above it.
  open_local(QDir::homePath());
  remote_->up_button()->setEnabled(false);
  remote_->set_status(tr_text("Asking the other machine for its shared folders..."));
  // Without a port, the remote pane keeps showing the waiting text.
  if (port_) port_->request_roots();
}

// -- This machine --------------------------------------------------------------

void FileTransferDialog::open_local(const QString& folder) {
  std::error_code ec;
  // The error_code overloads report file-system errors instead of throwing, and a folder that
  // cannot be opened leaves the pane and local_folder_ unchanged.
  fs::directory_iterator it(fs::path(folder.toStdString()), ec);
  if (ec) {
    local_->set_status(tr_text("Cannot read that folder: ") + QString::fromStdString(ec.message()),
                       true);
    return;
  }
  struct Entry {
    QString name;
    bool dir;
    qint64 size;
  };
  std::vector<Entry> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan, and whatever was found so far is shown.
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Names that begin with a dot are hidden, as are entries whose type or size cannot be read.
    if (name.empty() || name.front() == '.') continue;
    std::error_code entry_ec;
    const bool dir = it->is_directory(entry_ec);
    if (entry_ec) continue;
    qint64 size = 0;
    if (!dir) {
      const auto bytes = it->file_size(entry_ec);
      if (entry_ec) continue;
      size = static_cast<qint64>(bytes);
    }
    found.push_back({QString::fromStdString(name), dir, size});
  }
  // Folders come before files, and each group is ordered case-insensitively, so folder "B" and
  // files "b.txt" and "A.txt" show as B, A.txt, b.txt.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.name.toLower() < b.name.toLower();
  });
  // cleanPath turns "/home/x/../y/" into "/home/y", so local_folder_ and the shown path are in
  // normalised form.
  const QString base = QDir::cleanPath(folder);
  QVariantList entries;
  for (const Entry& e : found)
    entries.push_back(QVariantMap{{QStringLiteral("name"), e.name},
                                  {QStringLiteral("path"), QDir(base).filePath(e.name)},
                                  {QStringLiteral("dir"), e.dir},
                                  {QStringLiteral("size"), e.size}});
  local_folder_ = base;
  local_->show_entries(entries, base);
  local_->set_status(item_count(entries.size()));
  // Up is disabled at a file-system root.
  local_->up_button()->setEnabled(!QDir(base).isRoot());
}

void FileTransferDialog::local_up() {
  QDir dir(local_folder_);
  // cdUp fails when the parent cannot be entered, and then nothing changes.
  if (!dir.isRoot() && dir.cdUp()) open_local(dir.absolutePath());
}

// -- The remote machine --------------------------------------------------------

void FileTransferDialog::open_remote(const QString& folder) {
  // Listing is asynchronous: the pane changes only when on_listing receives the answer.
  if (port_) port_->list(folder);
}

void FileTransferDialog::remote_up() {
  // remote_folder_ is empty while the roots list is shown, so Up does nothing there.
  if (!port_ || remote_folder_.isEmpty()) return;
  // Above the top of a shared folder there is only the list of them.
  if (remote_parent_)
    port_->list(*remote_parent_);
  else
    port_->request_roots();
}

void FileTransferDialog::on_listing(const QVariantMap& message) {
  const QVariant path = message.value(QStringLiteral("path"));
  // A missing, non-text or empty path marks the reply as the roots list rather than a folder
  // listing.
  const QString folder = is_text(path) ? path.toString() : QString();
  if (folder.isEmpty()) {
    remote_folder_.clear();
    remote_parent_.reset();
    const QVariantList roots = checked_entries(message.value(QStringLiteral("roots")), true);
    remote_->show_entries(roots, tr_text("Shared folders"));
    const QVariant policy = message.value(QStringLiteral("policy"));
    QString status = is_text(policy) ? host_text(policy.toString()) : QString();
    // An empty roots list gets an explanation appended after the policy line, if there is one.
    if (roots.isEmpty()) {
      if (!status.isEmpty()) status += QStringLiteral("  ");
      status +=
          tr_text("The other machine has not shared any folders, so there is nothing to browse.");
    }
    remote_->set_status(status);
    remote_->up_button()->setEnabled(false);
    return;
  }
  const QVariantList entries = checked_entries(message.value(QStringLiteral("entries")), false);
  remote_folder_ = folder;
  const QVariant parent = message.value(QStringLiteral("parent"));
  // The parent is reset before it is read, so a reply without a usable parent sends Up back to the
  // roots list.
  remote_parent_.reset();
  if (is_text(parent) && !parent.toString().isEmpty()) remote_parent_ = parent.toString();
  // The folder path is host text, so it is flattened and stripped of bidirectional controls before
  // it reaches the path field.
  remote_->show_entries(entries, strip_bidi_controls(as_plain_text(folder)));
  remote_->set_status(item_count(entries.size()));
  remote_->up_button()->setEnabled(true);
}

void FileTransferDialog::on_refused(const QString& text, const QString& request,
                                    const QString& path) {
  remote_->set_status(host_text(text), true);
  // A host that does not say what it refused answers in order, and the
  // session took the refusal for its oldest pull; the rows follow it.
  if (!request.isEmpty() && request != QLatin1String("fs_pull")) return;
  // With no request named, the first pending pull is taken whatever its path; with "fs_pull"
  // named, the first pull whose remote path matches is taken.
  auto pull = std::find_if(pulls_.begin(), pulls_.end(), [&](const PendingPull& p) {
    return request.isEmpty() || p.remote_path == path;
  });
  if (pull != pulls_.end()) fail_pull(pull, text);
}

void FileTransferDialog::fail_pull(std::vector<PendingPull>::iterator pull, const QString& text) {
  // The row is checked before use, and the pending entry is removed either way.
  if (pull->row) pull->row->finish(false, host_text(text));
  pulls_.erase(pull);
}

// -- Copies --------------------------------------------------------------------

void FileTransferDialog::copy_to_local() {
  const QVariantList files = remote_->selected_files();
  // self is checked after the folder chooser returns, so nothing touches the window if it was
  // destroyed in the meantime.
  QPointer<FileTransferDialog> self(this);
  if (files.isEmpty()) {
    prompter().inform(this, window_title(),
                      tr_text("Select a file on the remote machine first. Folders cannot be "
                              "copied as a whole."));
    return;
  }
  const auto folder =
      prompter().choose_folder(this, tr_text("Save into which folder?"), local_folder_);
  // A cancelled or empty choice copies nothing.
  if (!self || !folder || folder->isEmpty()) return;
  const QString into = QDir::cleanPath(*folder);
  for (const QVariant& value : files) {
    const QVariantMap entry = value.toMap();
    const QString path = entry.value(QStringLiteral("path")).toString();
    const qint64 size = entry.value(QStringLiteral("size")).toLongLong();
    ExplorerRow* row = add_row(entry.value(QStringLiteral("name")).toString(), false);
    row->set_waiting(tr_text("Waiting for the other machine"));
    // The pending pull is queued before the request goes out, so an acceptance or refusal that
    // arrives later can find it.
    pulls_.push_back({row, path, size, into});
    // Without a port, the row just stays waiting.
    if (port_) port_->pull(path, size, into);
  }
  // The local pane switches to the target folder so the arriving files appear there.
  open_local(into);
}

void FileTransferDialog::copy_to_remote() {
  const QVariantList files = local_->selected_files();
  if (files.isEmpty()) {
    prompter().inform(
        this, window_title(),
        tr_text("Select a file on this machine first. Folders cannot be copied as a whole."));
    return;
  }
  // Pushes go into the remote folder that is currently open; the roots list cannot be a target.
  if (remote_folder_.isEmpty()) {
    prompter().inform(this, window_title(),
                      tr_text("Open a folder on the remote machine first - that is where the "
                              "files will be put."));
    return;
  }
  for (const QVariant& value : files) {
    const QVariantMap entry = value.toMap();
    ExplorerRow* row = add_row(entry.value(QStringLiteral("name")).toString(), true);
    const auto tid =
        port_ ? port_->push(entry.value(QStringLiteral("path")).toString(), remote_folder_)
              : std::nullopt;
    // A failed offer ends its row at once and binds nothing, while the other selected files are
    // still tried.
    if (!tid) {
      row->finish(false, tr_text("This file could not be sent."));
      continue;
    }
    row->set_waiting(tr_text("Waiting for the other machine"));
    // The row is keyed as a send under the id that push returned, which is where the progress and
    // finished events for it look.
    by_id_[{true, static_cast<int>(*tid)}] = row;
  }
}

ExplorerRow* FileTransferDialog::add_row(const QString& name, bool to_remote) {
  // The placeholder is hidden by the first row and never shown again.
  no_transfers_->hide();
  auto* row = new ExplorerRow(name, to_remote);
  // Above the stretch that keeps the rows at the top.
  rows_layout_->insertWidget(rows_layout_->count() - 1, row);
  rows_.push_back(row);
  return row;
}

ExplorerRow* FileTransferDialog::row_for(int tid, const QString& direction) const {
  // A direction of "send" maps to true; any other text, "receive" included, maps to false.
  const auto it = by_id_.find({direction == QLatin1String("send"), tid});
  // The result is null when no row is bound, or when the stored pointer is itself null.
  return it == by_id_.end() ? nullptr : it->second.data();
}

void FileTransferDialog::on_auto_accepted(int tid, const QString& name, qint64 size,
                                          const QString& folder) {
  // The session serves its armed acceptances in the order they were armed,
  // among those that fit the offer; the rows are bound in the same order.
  const std::string offered = FileTransferManager::safe_name(name.toStdString());
  const QString into = QDir::cleanPath(folder);
  auto pull = std::find_if(pulls_.begin(), pulls_.end(), [&](const PendingPull& p) {
    // The first pending pull with the same cleaned target folder, a matching size (a negative size
    // matches any) and that name is taken. With two pulls of "a.txt" into one folder, sized 10 and
    // 20, an offer of size 20 binds the second.
    return p.folder == into && (p.size < 0 || p.size == size) &&
           FileTransferManager::safe_name(last_component(p.remote_path).toStdString()) == offered;
  });
  // An acceptance that fits no pending pull is ignored here.
  if (pull == pulls_.end()) return;
  if (pull->row) {
    by_id_[{false, tid}] = pull->row;
    // Setting 0 of size at once gives the row a bar and a byte count before the first progress
    // event arrives.
    pull->row->set_progress(0, size);
  }
  pulls_.erase(pull);
}

void FileTransferDialog::on_progress(int tid, qint64 done, qint64 total, const QString& direction) {
  ExplorerRow* row = row_for(tid, direction);
  if (!row) return;
  row->set_progress(done, total);
  // The bytes are out, but only the receiver's check makes the copy good.
  if (direction == QLatin1String("send") && total > 0 && done >= total)
    row->set_waiting(tr_text("Sent, awaiting confirmation"));
}

void FileTransferDialog::on_finished(int tid, bool ok, const QString& message,
                                     const QString& direction, const QString& path) {
  const auto it = by_id_.find({direction == QLatin1String("send"), tid});
  if (it == by_id_.end()) return;
  QPointer<ExplorerRow> row = it->second;
  // The binding is removed first, so a repeated finished event for the same id finds nothing.
  by_id_.erase(it);
  if (!row) return;
  if (!ok) {
    row->finish(false, host_text(message));
    return;
  }
  // A name taken already in the folder makes the file land as "name (1)".
  if (direction == QLatin1String("receive") && !path.isEmpty()) row->set_name(last_component(path));
  row->finish(true, tr_text("Done"));
  // Both panes are refreshed so the copied file shows up; the remote one only while a remote
  // folder is open.
  open_local(local_folder_);
  if (!remote_folder_.isEmpty() && port_) port_->list(remote_folder_);
}

}  // namespace qvr::ui
