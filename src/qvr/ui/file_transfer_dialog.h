// The viewer's two-pane file window: the remote machine's shared folders on
// one side, this machine on the other, buttons that copy the selected files
// either way, and one row per copy that follows the copy by its transfer id.
#pragma once

#include <QDialog>
#include <QGroupBox>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace qvr::ui {

class ExplorerPort;

// Entries shown of one remote listing at most; the host sends no more.
inline constexpr int MAX_SHOWN_ENTRIES = 5000;
// How long a refusal stays in the warning colour.
inline constexpr int WARNING_MS = 4000;

// One side of the window: Up, the folder shown, its entries and a status line.
class ExplorerPane : public QGroupBox {
  Q_OBJECT

 public:
  explicit ExplorerPane(const QString& title, QWidget* parent = nullptr);

  // Entries are maps with name, path, dir and size, shown in the given order.
  void show_entries(const QVariantList& entries, const QString& location);
  void set_status(const QString& text, bool warning = false);
  // The selected entries that are files, in the order shown.
  QVariantList selected_files() const;

  QPushButton* up_button() const { return up_; }
  QLineEdit* path_field() const { return path_; }
  QTreeWidget* list() const { return list_; }
  QLabel* status_label() const { return status_; }

 signals:
  void folder_opened(const QString& path);

 private:
  QPushButton* up_;
  QLineEdit* path_;
  QTreeWidget* list_;
  QLabel* status_;
  QTimer* calm_;
};

// One copy: its file, its direction, a bar and a state text.
class ExplorerRow : public QWidget {
  Q_OBJECT

 public:
  ExplorerRow(const QString& name, bool to_remote, QWidget* parent = nullptr);

  QString name() const { return name_; }
  bool to_remote() const { return to_remote_; }
  int percent() const;
  QString state() const;
  bool ended() const { return ended_; }

  void set_name(const QString& name);
  void set_progress(qint64 done, qint64 total);
  void set_waiting(const QString& text);
  void finish(bool ok, const QString& text);

 private:
  QString name_;
  bool to_remote_;
  bool ended_ = false;
  QLabel* label_;
  QProgressBar* bar_;
  QLabel* state_;
};

class FileTransferDialog : public QDialog {
  Q_OBJECT

 public:
  // Lists the home folder and asks the host for its shared folders. The port
  // stays the caller's.
  FileTransferDialog(ExplorerPort* port, const QString& peer_id, QWidget* parent = nullptr);

  ExplorerPane* remote_pane() const { return remote_; }
  ExplorerPane* local_pane() const { return local_; }
  QPushButton* to_local_button() const { return to_local_; }
  QPushButton* to_remote_button() const { return to_remote_; }
  QString remote_folder() const { return remote_folder_; }
  QString local_folder() const { return local_folder_; }
  const std::vector<QPointer<ExplorerRow>>& rows() const { return rows_; }

  void open_local(const QString& folder);
  void open_remote(const QString& folder);
  void remote_up();
  void local_up();
  void copy_to_local();
  void copy_to_remote();

 private:
  struct PendingPull {
    QPointer<ExplorerRow> row;
    QString remote_path;
    qint64 size;
    QString folder;
  };
  using RowKey = std::pair<bool, int>;  // (to the remote machine, transfer id)

  void on_listing(const QVariantMap& message);
  void on_refused(const QString& text, const QString& request, const QString& path);
  void on_auto_accepted(int tid, const QString& name, qint64 size, const QString& folder);
  void on_progress(int tid, qint64 done, qint64 total, const QString& direction);
  void on_finished(int tid, bool ok, const QString& message, const QString& direction,
                   const QString& path);
  ExplorerRow* add_row(const QString& name, bool to_remote);
  ExplorerRow* row_for(int tid, const QString& direction) const;
  void fail_pull(std::vector<PendingPull>::iterator pull, const QString& text);

  QPointer<ExplorerPort> port_;
  ExplorerPane* remote_;
  ExplorerPane* local_;
  QPushButton* to_local_;
  QPushButton* to_remote_;
  QLabel* no_transfers_;
  QVBoxLayout* rows_layout_;
  // Empty: the list of shared folders is shown.
  QString remote_folder_;
  std::optional<QString> remote_parent_;
  QString local_folder_;
  std::vector<QPointer<ExplorerRow>> rows_;
  std::map<RowKey, QPointer<ExplorerRow>> by_id_;
  // Pulls asked for whose offer has not come yet, oldest first.
  std::vector<PendingPull> pulls_;
};

}  // namespace qvr::ui
