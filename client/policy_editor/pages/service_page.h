// ServiceTypeLayout: the page on which the user picks the service (protocol
// and ports) a policy applies to, shown in a PolicyPageCreator. Its uses:
//
//   use                                  page kind  chooser mode  parent
//   wizard, the tunnel's service             1          0         none
//   wizard, the firewall policy's service    3          0         none
//   tunnel editor's "Service" tab            0          0         none
//   firewall editor's "Service" tab          3          1         the editor
//
// - The service list: the ten built-in services (ids 10 to 19) and at most
//   one more, the one added through DlgAddNewService or shown from a stored
//   policy last. Each is an icon (text = name, UserRole = id).
// - On page kind 3 the firewall service row (EditServiceLayout) sits below
//   the list; the current service's name goes to it whenever it changes.
// - The page keeps no store of services: editing or deleting an added
//   service ends in a message. Messages go out through showMessage; the
//   frame shows them and hands the answer to analyzeMessageResult.
//
// GUI thread only.
#pragma once

#include <QGridLayout>
#include <QList>
#include <QMessageBox>
#include <QString>
#include <cstdint>
#include <memory>

#include "policy/policy_public_struct.h"

class QAction;
class QListWidget;
class QPushButton;

namespace corvan::policy_editor {

class DlgAddNewService;
class EditServiceLayout;

class ServiceTypeLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr int kEditorTunnelPage = 0;
    static constexpr int kWizardTunnelPage = 1;
    static constexpr int kFirewallPage = 3;

    ServiceTypeLayout(int pageKind, int chooserMode, QWidget* parentWidget);
    ~ServiceTypeLayout() override;

    // The list record of the current item's row (selected or not); a zeroed
    // record when nothing is current. The row, not the id: a stored
    // policy's service carries the policy's own id, which may equal a
    // built-in's.
    policy::PolicySrvStruct getSelectedService() const;

    // The firewall service row's values; page kind 3 only.
    std::uint16_t getSourceType() const;
    QString getSourceValue() const;
    std::uint16_t getDestinationType() const;
    QString getDestinationValue() const;
    std::uint16_t getDirectionType() const;

    QString getTitle() const { return title_; }
    QString getPictureServiceName() const { return selectedServiceName_; }

    // The checks; each emits its message on a refusal.
    bool checkServiceSelected();
    bool checkFirewallService();
    // Whether the row's source and destination ends may form a policy.
    bool isEndCombinationAllowed() const;

    // Shows a stored policy's service (and, on page kind 3, its ends).
    void setService(policy::PolicySrvStruct service, std::uint16_t sourceType, QString sourceValue,
                    std::uint16_t destinationType, QString destinationValue, std::uint16_t directionType);
    // The firewall wizard's ends and direction code for the picture; the last
    // argument is not used.
    void setFirewallEnds(std::uint16_t sourceType, QString sourceValue, std::uint16_t destinationType,
                         QString destinationValue, int direction, QString ignored);

    // A name of the ten built-in services (exact, case counting).
    static bool isBuiltInService(const QString& name);
    // The resource path of a service's picture.
    static QString picturePath(const QString& name);
    // The ten built-in records in list order.
    static QList<policy::PolicySrvStruct> builtInServices();

    int pageKind() const { return pageKind_; }
    const QList<policy::PolicySrvStruct>& services() const { return services_; }
    QListWidget* serviceList() const { return list_; }
    QPushButton* addButton() const { return addButton_; }
    QAction* addAction() const { return addAction_; }
    QAction* editAction() const { return editAction_; }
    QAction* deleteAction() const { return deleteAction_; }
    EditServiceLayout* serviceRow() const { return row_; }
    // The last new service dialog the page opened, or null.
    DlgAddNewService* lastDialog() const { return dialog_.get(); }

signals:
    void showMessage(QString messageTitle, QString messageText, QMessageBox::Icon messageType);

public slots:
    void showAddServiceDialog();
    void showSavedServices(int lastCurrent);
    void showSavedServices();
    void showSavedServices(corvan::policy::PolicySrvStruct service);
    void showEditServiceUIAction();
    void showEditServiceUI(int id, QString name);
    void deleteCurrentServiceAction();
    void analyzeMessageResult(QMessageBox::StandardButton button);
    void changeCurrentListItem(QString text);
    void closeOpenedPopups();

private:
    DlgAddNewService* newDialog();
    void fitGrid();
    void refill(bool lastCurrent);

    int pageKind_;
    int chooserMode_;
    QWidget* parentWidget_;
    QList<policy::PolicySrvStruct> services_;
    QString selectedServiceName_;
    QString title_;
    QListWidget* list_;
    QPushButton* addButton_;
    QAction* addAction_;
    QAction* editAction_;
    QAction* deleteAction_;
    EditServiceLayout* row_ = nullptr;
    std::unique_ptr<DlgAddNewService> dialog_;
};

}  // namespace corvan::policy_editor
