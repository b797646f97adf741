// Page 0 of the policy wizard: which kind of policy to define. Three
// exclusive choices (host-to-host tunnel, the start choice; subnet-to-subnet
// tunnel; firewall) above a 550 x 300 picture of the kind: both tunnel
// choices show the tunnel scene, the firewall choice the firewall scene. The
// picture follows the buttons' clicked(), as the user chooses; a program
// that checks a button itself leaves the picture as it was.
#pragma once

#include <QGridLayout>
#include <cstdint>

class QLabel;
class QRadioButton;

namespace corvan::policy_editor {

class PolicyTypeSelectionLayout : public QGridLayout {
    Q_OBJECT
public:
    // Tunnel layouts as the record stores them (0 host to host, 1 subnet to
    // subnet).
    static constexpr std::uint16_t kHostToHost = 0;
    static constexpr std::uint16_t kSubnetToSubnet = 1;

    PolicyTypeSelectionLayout();

    bool isTunnel() const;
    bool isFirewall() const;
    // kSubnetToSubnet when that choice is checked, else kHostToHost (also
    // for a firewall).
    std::uint16_t tunnelTopology() const;

    QRadioButton* hostToHostButton() const { return hostToHost_; }
    QRadioButton* subnetToSubnetButton() const { return subnetToSubnet_; }
    QRadioButton* firewallButton() const { return firewall_; }
    QLabel* picture() const { return picture_; }

public slots:
    void setHostToHostImage();
    void setHostFirewallImage();

private:
    QRadioButton* hostToHost_;
    QRadioButton* subnetToSubnet_;
    QRadioButton* firewall_;
    QLabel* picture_;
};

}  // namespace corvan::policy_editor
