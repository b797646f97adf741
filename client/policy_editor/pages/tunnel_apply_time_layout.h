// When a policy applies (its ApplyTime category): pages 6 (tunnel) and 7
// (firewall) of the policy wizard and the "Duration" tab of both editors.
// A vertical two-position slider: top (1) is ApplyTime 2, "Module
// Authenticated", where a new page starts; bottom (0) is ApplyTime 1,
// "Module Attached". A bold heading and a text beside it describe the
// current choice.
#pragma once

#include <QGridLayout>
#include <cstdint>

class QLabel;
class QSlider;
class QWidget;

namespace corvan::policy_editor {

class TunnelApplyTimeLayout : public QGridLayout {
    Q_OBJECT
public:
    static constexpr std::uint16_t kModuleAttached = 1;
    static constexpr std::uint16_t kModuleAuthenticated = 2;

    static const QString& attachedText();
    static const QString& authenticatedText();

    // kind: 1 tunnel page, 3 firewall page; both show the same page. The
    // widgets are created with `parent` (may be null).
    explicit TunnelApplyTimeLayout(int kind, QWidget* parent = nullptr);

    // kModuleAttached at the bottom, kModuleAuthenticated at the top.
    std::uint16_t getApplyTime() const;
    // kModuleAttached puts the slider at the bottom, any other value at the
    // top (a stored 0 or 3 is saved again as kModuleAuthenticated).
    void setApplyTime(std::uint16_t applyTime);

    int kind() const { return kind_; }
    QSlider* slider() const { return slider_; }
    QLabel* descriptionText() const { return descriptionText_; }

public slots:
    void changeDescription(int selectionIndex);

private:
    int kind_;
    QSlider* slider_;
    QLabel* descriptionHeading_;
    QLabel* descriptionText_;
};

}  // namespace corvan::policy_editor
