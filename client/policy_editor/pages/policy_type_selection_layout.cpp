#include "client/policy_editor/pages/policy_type_selection_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QRadioButton>
#include <QSpacerItem>

#include "client/policy_editor/pictures/editor_pictures.h"

namespace corvan::policy_editor {

PolicyTypeSelectionLayout::PolicyTypeSelectionLayout()
    : hostToHost_(new QRadioButton(QStringLiteral("Tunnel Policy (Host to Host)"))),
      subnetToSubnet_(new QRadioButton(QStringLiteral("Tunnel Policy (Subnet to Subnet)"))),
      firewall_(new QRadioButton(QStringLiteral("Firewall Policy"))),
      picture_(new QLabel()) {
    hostToHost_->setChecked(true);
    addWidget(hostToHost_, 0, 0);
    addWidget(subnetToSubnet_, 1, 0);
    addWidget(firewall_, 2, 0);
    addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding), 3, 0);

    picture_->setFixedSize(550, 300);
    picture_->setScaledContents(true);
    auto* pictureRow = new QHBoxLayout();
    pictureRow->addWidget(picture_);
    addLayout(pictureRow, 4, 0);
    setHostToHostImage();

    // The three buttons land on one page widget when the frame takes this
    // layout, and so exclude each other (auto-exclusive radio buttons).
    connect(hostToHost_, &QRadioButton::clicked, this, &PolicyTypeSelectionLayout::setHostToHostImage);
    connect(subnetToSubnet_, &QRadioButton::clicked, this, &PolicyTypeSelectionLayout::setHostToHostImage);
    connect(firewall_, &QRadioButton::clicked, this, &PolicyTypeSelectionLayout::setHostFirewallImage);
}

bool PolicyTypeSelectionLayout::isTunnel() const {
    return hostToHost_->isChecked() || subnetToSubnet_->isChecked();
}

bool PolicyTypeSelectionLayout::isFirewall() const {
    return firewall_->isChecked();
}

std::uint16_t PolicyTypeSelectionLayout::tunnelTopology() const {
    return subnetToSubnet_->isChecked() ? kSubnetToSubnet : kHostToHost;
}

void PolicyTypeSelectionLayout::setHostToHostImage() {
    picture_->setPixmap(QPixmap(imagePath(QStringLiteral("/HostToHost.png"))));
}

void PolicyTypeSelectionLayout::setHostFirewallImage() {
    picture_->setPixmap(QPixmap(imagePath(QStringLiteral("/HostFirewall.png"))));
}

}  // namespace corvan::policy_editor
