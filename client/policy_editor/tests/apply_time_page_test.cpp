// The apply-time page in its frame: slider, category and description.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <algorithm>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/tunnel_apply_time_layout.h"
#include "client/policy_editor/tests/general_page_host.h"

namespace corvan::policy_editor {
namespace {

using ApplyTimePage = HostedPage<TunnelApplyTimeLayout>;

TEST(ApplyTimePage, SliderChoosesTheCategoryAndItsDescription) {
    for (int kind : {1, 3}) {
        ApplyTimePage p(kind);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
        QSlider* slider = p.layout->slider();
        QLabel* text = p.layout->descriptionText();
        EXPECT_EQ(slider->orientation(), Qt::Vertical);
        EXPECT_EQ(p.layout->getApplyTime(), 2) << "kind " << kind << ": module authenticated at start";
        EXPECT_EQ(text->text(), TunnelApplyTimeLayout::authenticatedText());

        slider->setFocus();
        QTest::keyClick(slider, Qt::Key_Down);
        EXPECT_EQ(slider->value(), 0);
        EXPECT_EQ(p.layout->getApplyTime(), 1) << "kind " << kind << ": bottom is module attached";
        EXPECT_EQ(text->text(), TunnelApplyTimeLayout::attachedText());
        QTest::keyClick(slider, Qt::Key_Down);
        EXPECT_EQ(p.layout->getApplyTime(), 1) << "no position below the bottom";

        QTest::keyClick(slider, Qt::Key_Up);
        EXPECT_EQ(p.layout->getApplyTime(), 2);
        EXPECT_EQ(text->text(), TunnelApplyTimeLayout::authenticatedText());
    }
    EXPECT_EQ(TunnelApplyTimeLayout::attachedText(),
              QStringLiteral("Policies in this category will apply when the module is attached to the system."));
    EXPECT_EQ(TunnelApplyTimeLayout::authenticatedText(),
              QStringLiteral("Policies in this category will apply when the user is authenticated by Corvan "
                             "server (online) or locally (offline)."));
}

TEST(ApplyTimePage, StoredCategoriesLoadAndSaveAgain) {
    struct Case {
        std::uint16_t stored;
        int position;
        std::uint16_t saved;
    };
    const Case cases[] = {{1, 0, 1}, {2, 1, 2}, {0, 1, 2}, {3, 1, 2}, {0xFFFF, 1, 2}};
    ApplyTimePage p(1);
    for (const Case& c : cases) {
        // From the other end each time, so every load has to move the slider.
        p.layout->slider()->setValue(1 - c.position);
        p.layout->setApplyTime(c.stored);
        EXPECT_EQ(p.layout->slider()->value(), c.position) << c.stored;
        EXPECT_EQ(p.layout->getApplyTime(), c.saved) << c.stored;
        EXPECT_EQ(p.layout->descriptionText()->text(), c.position == 0 ? TunnelApplyTimeLayout::attachedText()
                                                                       : TunnelApplyTimeLayout::authenticatedText())
            << c.stored;
    }
}

TEST(ApplyTimePage, PicturesAndHeadingBesideTheSlider) {
    ApplyTimePage p(1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    const struct {
        int row;
        const char* picture;
        const char* text;
    } rows[] = {{1, ":/Images/TokenLogin.png", "Module Authenticated"}, {2, ":/Images/TokenExist.png", "Module Attached"}};
    for (const auto& row : rows) {
        QLayoutItem* item = p.layout->itemAtPosition(row.row, 1);
        ASSERT_NE(item, nullptr);
        ASSERT_NE(item->layout(), nullptr);
        auto* picture = qobject_cast<QLabel*>(item->layout()->itemAt(0)->widget());
        auto* text = qobject_cast<QLabel*>(item->layout()->itemAt(1)->widget());
        ASSERT_TRUE(picture != nullptr && text != nullptr);
        EXPECT_EQ(picture->size(), QSize(48, 48));
        EXPECT_EQ(picture->pixmap(Qt::ReturnByValue).toImage(), QPixmap(QString::fromLatin1(row.picture)).toImage()) << row.text;
        EXPECT_EQ(text->text(), QString::fromLatin1(row.text));
    }
    const QList<QLabel*> labels = p.page->findChildren<QLabel*>();
    const auto heading = std::find_if(labels.begin(), labels.end(),
                                      [](QLabel* l) { return l->text() == QStringLiteral("Description: "); });
    ASSERT_NE(heading, labels.end());
    EXPECT_TRUE((*heading)->font().bold());
    EXPECT_EQ((*heading)->width(), 180);
    EXPECT_EQ(p.layout->descriptionText()->width(), 180);
    EXPECT_TRUE(p.layout->descriptionText()->wordWrap());
}

}  // namespace
}  // namespace corvan::policy_editor
