// The network settings dialog: the zones, their servers and keys, the
// engine's UDP port, the virtual-IP range and the module name kept in a
// module (client/core/settings/zone_records.h, common/engine_config.h,
// token/network_places.h), edited through an open login object the dialog
// is handed and never owns.
//
// Opening (showIt): clear the state, register the removal notifications,
// read the zone table, the server table and (tokens) the lock byte, then
// under a "Reading Module" progress window fill the tree, the engine fields
// and the module name. Any failed read or a set lock byte shows its box and
// leaves the dialog closed.
//
// Saving (onApply -> writeToModule), under a "Writing info to module"
// progress window, each step whatever the one before reported:
//   1. rebuild the buffers, ask before zone keys are replaced
//   2. zone keys into the key slots (tokens; skipped on "No")
//   3. buffers from the tree, zone after zone, then free entries
//   4. zone table, then (only if it was written) the server table
//   5. engine configuration: read again, only port, network and mask
//      change, so what the dialog does not show survives; refused when the
//      network does not fit its mask
//   6. module name, cut to whole characters of its field
//   7. a User Security File is sealed again
// Zone keys are wiped from the zone records once written and when the
// dialog closes.
//
// USF mode: one zone, no "&New Zone", no zone deletion, no lock byte and an
// 8-character name. Removal notifications arrive on the token library's
// threads and only emit moduleDettach(), which closes the dialog queued.
#pragma once

#include <QDialog>
#include <QStringList>
#include <array>
#include <cstdint>
#include <memory>

#include "client/core/settings/zone_records.h"
#include "token/login_type.h"
#include "token/memory_map.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QMenu;
class QProgressDialog;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace corvan::ui {
class GIPEdit;
}

namespace corvan::client::settings {

class GDlgEditZone;
class GDlgEditServerAddress;

class GClientDlgSetting : public QDialog {
    Q_OBJECT
public:
    explicit GClientDlgSetting(QWidget* parent = nullptr);
    ~GClientDlgSetting() override;

    // Context-menu action tags.
    enum MenuTag { SetActive = 1, EditTag, DeleteTag, EnableServer, CollapseAll, ExpandAll };

    QTabWidget* tabs() const { return tabs_; }
    QTreeWidget* tree() const { return tree_; }
    QPushButton* newZoneButton() const { return newZone_; }
    QPushButton* newServerButton() const { return newServer_; }
    QPushButton* editButton() const { return edit_; }
    QPushButton* deleteButton() const { return delete_; }
    QSpinBox* portField() const { return port_; }
    ui::GIPEdit* addressField() const { return address_; }
    QComboBox* maskList() const { return mask_; }
    QGroupBox* virtualIpGroup() const { return vipGroup_; }
    QLineEdit* nameField() const { return name_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }
    GDlgEditZone* zoneDialog() const { return zoneDialog_; }
    GDlgEditServerAddress* serverDialog() const { return serverDialog_; }
    bool isChanged() const { return changed_; }
    bool isUsfMode() const { return usf_; }
    const ZoneItem& zoneRecord(int index) const { return zones_.at(static_cast<std::size_t>(index)); }
    const QStringList& addressList() const { return addresses_; }

    // The context menu for the current selection, actions enabled by its
    // rules (each carries its "Tag"); runMenuAction runs the one of a tag.
    std::unique_ptr<QMenu> makeContextMenu();
    void runMenuAction(int tag);

public slots:
    // Every close wipes the zone keys with their key-changed flags.
    void done(int result) override;
    void showIt(token::LoginType* login);
    void setToviHandle(token::LoginType* login) { login_ = login; }
    void setNewZoneDisable(bool disable);
    void setModuleCallBacks(token::LoginType* login);
    bool readModuleMemories(token::LoginType* login);
    void setZoneServerInfo();
    void readCorvanToviSetting(token::LoginType* login);
    void setModuleNameField(token::LoginType* login);
    void setAddNewZoneDeactive();
    void AddZone(void* zone, int row);
    void AddZone(void* zone) { AddZone(zone, topLevelCount()); }
    void AddZone();
    void AddServer(void* server, int zoneRow, int child, const QString& letter);
    void AddServer();
    void Edit();
    void Delete();
    void SetThisZoneActive();
    void RefreshZone(int index, const QString& mode);
    void RefreshServer(const QString& mode);
    int GetRecordCount() const;
    void processDivMenu(const QPoint& screenPos);
    void changeFlag() { changed_ = true; }
    void onApply();
    void onOk();
    void onClose();
    void writeToModule();
    bool prepareAndCheckZonesValue();
    void setUserAuthKey();
    void readFormDataForWriteToModule();
    void writeZoneInformationsToModule();
    void prepareAndWriteCorvanToviSettingToModule();

signals:
    void moduleDettach();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // Sizes the tree's columns to what they hold (the zone column at least
    // its 150 pixels, the address and port columns as wide as their longest
    // values, the last column taking what is left) and grows the dialog from
    // its 600 x 500 until the columns fit beside the buttons without a
    // horizontal scroll bar.
    void fitTree();
    static void tovi2Notify(int attached, void* context);
    static void tovi3Attached(token::Tovi3CallbackRecord* record);
    static void tovi3Detached(token::Tovi3CallbackRecord* record);
    static void emitDetachIfAlive(void* context);

    int topLevelCount() const;
    void wipeZoneKeys();
    void advance(QProgressDialog* progress);
    void closeUsf();
    void critical(const char* text);

    token::LoginType* login_ = nullptr;
    bool usf_ = false;
    bool usfOpen_ = false;
    bool newZoneLock_ = false;
    bool changed_ = false;
    std::array<ZoneItem, kZonesPerTable> zones_{};
    std::array<std::uint8_t, token::kZoneTableSize> zoneBuffer_{};
    std::array<std::uint8_t, token::kServerTableSize> serverBuffer_{};
    QString moduleName_;
    QStringList addresses_;

    QTabWidget* tabs_;
    QTreeWidget* tree_;
    QPushButton* newZone_;
    QPushButton* newServer_;
    QPushButton* edit_;
    QPushButton* delete_;
    QSpinBox* port_;
    ui::GIPEdit* address_;
    QComboBox* mask_;
    QGroupBox* vipGroup_;
    QLineEdit* name_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QPushButton* apply_;
    GDlgEditZone* zoneDialog_;
    GDlgEditServerAddress* serverDialog_;
};

}  // namespace corvan::client::settings
