// What the network settings dialog's tests share: the golden images of
// tools/gen_network_dialog_golden.py, row lookups, and the edit scenario
// whose result the "after" images hold.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "client/settings/network/edit_server_dialog.h"
#include "client/settings/network/edit_zone_dialog.h"
#include "client/settings/network/network_settings_dialog.h"
#include "client/settings/tests/network_module.h"
#include "client/ui/widgets/line_edit_eye.h"
#include "testsupport/vector_file.h"

namespace corvan::client::settings::testutil {

using Bytes = std::vector<std::uint8_t>;

inline const QString kKeyQuestionOne = QStringLiteral(
    "Are you sure to set the authentication key of zone.%1?\nIn the case of confirmation, the previous key "
    "is not "
    "recoverable.");
inline const QString kKeyQuestionMany = QStringLiteral(
    "Are you sure to set the authentication key of zones.%1?\nIn the case of confirmation, the previous keys "
    "are "
    "not recoverable.");

// The golden images by their `what`.
inline const std::map<std::string, Bytes>& golden() {
    static const std::map<std::string, Bytes> images = [] {
        std::map<std::string, Bytes> m;
        for (const auto& r :
             testing::readVectorFile(std::string(CORVAN_TEST_DATA_DIR) + "/network_dialog.vec"))
            m[r.at("what")] = r.bytes("bytes");
        return m;
    }();
    return images;
}
inline const Bytes& image(const std::string& what) {
    return golden().at(what);
}

inline QTreeWidgetItem* zoneRow(GClientDlgSetting& d, int number) {
    for (int i = 0; i < d.tree()->topLevelItemCount(); ++i)
        if (d.tree()->topLevelItem(i)->text(0) == QStringLiteral("Zone.%1").arg(number))
            return d.tree()->topLevelItem(i);
    ADD_FAILURE() << "no row Zone." << number;
    return nullptr;
}
inline QTreeWidgetItem* serverRow(GClientDlgSetting& d, const char* address) {
    for (int i = 0; i < d.tree()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* zone = d.tree()->topLevelItem(i);
        for (int c = 0; c < zone->childCount(); ++c)
            if (zone->child(c)->text(1) == QLatin1String(address)) return zone->child(c);
    }
    ADD_FAILURE() << "no server row " << address;
    return nullptr;
}
// "a.b.c.d" with the first octet most significant.
inline std::uint32_t hostOrder(const char* dotted) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return a << 24 | b << 16 | c << 8 | d;
}

inline void pressOk(QDialogButtonBox* buttons) {
    QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
}
inline void pressCancel(QDialogButtonBox* buttons) {
    QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

// Lays the module out as the edit scenario finds it.
inline void layOutBefore(NetworkModule& m) {
    const Bytes& zones = image("before: zone table");
    const Bytes& servers = image("before: server table");
    const Bytes& engine = image("before: engine configuration");
    m.put(NetworkModule::Space::Free, token::kMemZoneTable, zones.data(), zones.size());
    m.put(NetworkModule::Space::User, token::kMemServerTable, servers.data(), servers.size());
    m.put(NetworkModule::Space::Free, token::kMemEngineConfig, engine.data(), engine.size());
    m.moduleName = "Office";
}

// The edits whose result the "after" images hold.
inline void editScenario(GClientDlgSetting& d) {
    d.tree()->setCurrentItem(zoneRow(d, 2));
    d.runMenuAction(GClientDlgSetting::SetActive);

    d.tree()->setCurrentItem(zoneRow(d, 2));
    QTest::mouseClick(d.newServerButton(), Qt::LeftButton);
    ASSERT_TRUE(d.serverDialog()->isVisible());
    d.serverDialog()->addressField()->setText(QStringLiteral("10.0.0.20"));
    d.serverDialog()->enginePortField()->setText(QStringLiteral("32000"));
    d.serverDialog()->enableBox()->setChecked(false);
    pressOk(d.serverDialog()->buttons());

    d.tree()->setCurrentItem(serverRow(d, "10.0.0.5"));
    d.runMenuAction(GClientDlgSetting::EnableServer);

    d.tree()->setCurrentItem(zoneRow(d, 5));
    QTest::mouseClick(d.editButton(), Qt::LeftButton);
    ASSERT_TRUE(d.zoneDialog()->isVisible());
    d.zoneDialog()->ascendingChoice()->setChecked(true);
    d.zoneDialog()->changeKeyBox()->setChecked(true);
    QTest::keyClicks(d.zoneDialog()->keyField(), QStringLiteral("abc"));
    pressOk(d.zoneDialog()->buttons());

    QTest::mouseClick(d.newZoneButton(), Qt::LeftButton);
    ASSERT_TRUE(d.zoneDialog()->isVisible());
    pressOk(d.zoneDialog()->buttons());

    d.portField()->setValue(5000);
    d.nameField()->setText(QStringLiteral("NewName"));
}

}  // namespace corvan::client::settings::testutil
