// The name, description and compression pages in their frames: what the
// name takes, how the description is cut back, the name check's message,
// the editors' ticks and loading a policy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <random>

#include "client/policy_editor/frame/policy_page_creator.h"
#include "client/policy_editor/pages/policy_compression_layout.h"
#include "client/policy_editor/pages/policy_description_layout.h"
#include "client/policy_editor/tests/general_page_host.h"
#include "client/ui/testbench/testbench.h"

namespace corvan::policy_editor {
namespace {

using ui::testbench::ScriptedNotifier;

using DescriptionPage = HostedPage<PolicyDescriptionLayout>;

TEST(DescriptionPage, NameTakesOnlyTenAllowedCharacters) {
    struct Case {
        const char* what;
        const char* typed;
        const char* kept;
    };
    const Case cases[] = {
        {"the eleventh character is refused", "abcdefghijk", "abcdefghij"},
        {"space", "a b", "ab"},
        {"apostrophe", "a'b", "ab"},
        {"other punctuation", "a?b*c\"d,e;f", "abcdef"},
        {"hyphen, underscore, dot, slash and digits", "A-z_0.9/", "A-z_0.9/"},
        {"only the allowed ones count towards ten", "a b c d e f g h i j k", "abcdefghij"},
    };
    DescriptionPage p(1, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    QLineEdit* name = p.layout->nameEdit();
    for (const Case& c : cases) {
        name->clear();
        QTest::keyClicks(name, QString::fromLatin1(c.typed));
        EXPECT_EQ(p.layout->getName(), QString::fromLatin1(c.kept)) << c.what;
    }
}

TEST(DescriptionPage, EmptyNameIsReportedThroughTheFrame) {
    DescriptionPage p(1, false);
    ScriptedNotifier notes;
    EXPECT_FALSE(p.layout->checkName());
    ASSERT_EQ(notes.messages().size(), 1);
    const ui::Message& m = notes.messages()[0].message;
    EXPECT_EQ(m.title, QStringLiteral("Error"));
    EXPECT_EQ(m.text, QStringLiteral("Please enter a name for this policy."));
    EXPECT_EQ(m.kind, ui::MessageKind::Critical);

    QTest::keyClicks(p.layout->nameEdit(), QStringLiteral("web1"));
    EXPECT_TRUE(p.layout->checkName());
    EXPECT_EQ(notes.messages().size(), 1) << "a name passes without a message";
}

// Puts `text` on the clipboard and pastes it with Ctrl+V where the cursor is.
void paste(QPlainTextEdit* edit, const QString& text) {
    QApplication::clipboard()->setText(text);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
}

TEST(DescriptionPage, DescriptionIsCutBackBeforeTheCursor) {
    const QString full150 = QString(150, QLatin1Char('a'));
    const QString digits200 = [] {
        QString s;
        for (int i = 0; i < 200; ++i) s.append(QChar(QLatin1Char('0' + i % 10)));
        return s;
    }();
    const QString smiley = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units

    struct Case {
        const char* what;
        QString before;  // set first, cursor then moved to `at`
        int at;          // -1: the end
        QString typed;   // typed with key clicks
        QString pasted;  // then pasted
        QString after;
    };
    const Case cases[] = {
        {"151st typed character", full150, -1, QStringLiteral("b"), QString(), full150},
        {"typed in the middle of a full text", full150, 10, QStringLiteral("Z"), QString(), full150},
        {"typed apostrophe", QStringLiteral("hello"), 2, QStringLiteral("'"), QString(), QStringLiteral("hello")},
        {"200 pasted at the end", QString(), -1, QString(), digits200, digits200.left(150)},
        {"apostrophe third of five pasted", QString(), -1, QString(), QStringLiteral("ab'cd"), QStringLiteral("ab")},
        {"paste before an apostrophe-free tail", QStringLiteral("xyz"), 1, QString(), QStringLiteral("12'34"),
         QStringLiteral("x12yz")},
        {"pasted into a full text", full150, 50, QString(), QStringLiteral("12345"), full150},
        {"a pair is one character", QString(149, QLatin1Char('a')), -1, QString(), smiley,
         QString(149, QLatin1Char('a'))},
        {"a pair that fits stays", QString(148, QLatin1Char('a')), -1, QString(), smiley,
         QString(148, QLatin1Char('a')) + smiley},
        {"a newline is a character", QString(149, QLatin1Char('a')), -1, QString(), QStringLiteral("\nb"),
         QString(149, QLatin1Char('a')) + QLatin1Char('\n')},
    };
    DescriptionPage p(1, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    QPlainTextEdit* edit = p.layout->descriptionEdit();
    edit->setFocus();
    for (const Case& c : cases) {
        edit->setPlainText(c.before);
        QTextCursor cursor = edit->textCursor();
        cursor.setPosition(c.at < 0 ? c.before.size() : c.at);
        edit->setTextCursor(cursor);
        if (!c.typed.isEmpty()) QTest::keyClicks(edit, c.typed);
        if (!c.pasted.isEmpty()) paste(edit, c.pasted);
        EXPECT_EQ(p.layout->getDescription(), c.after) << c.what;
    }
}

// The plain rule on a second edit: after each change, real Backspace key
// presses while the text is too long or holds an apostrophe and a press
// still removes something. (The presses are sent in a loop rather than from
// each removal's own textChanged: the same presses, without a deep stack.)
void applyBackspaceRule(QPlainTextEdit* oracle, bool* cutting) {
    QObject::connect(oracle, &QPlainTextEdit::textChanged, [oracle, cutting] {
        if (*cutting) return;
        *cutting = true;
        for (QString t = oracle->toPlainText(); t.size() > 150 || t.contains(QLatin1Char('\''));) {
            QKeyEvent backspace(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier, QString());
            QApplication::sendEvent(oracle, &backspace);
            const QString after = oracle->toPlainText();
            if (after == t) break;
            t = after;
        }
        *cutting = false;
    });
}

// The cut-back against the plain rule. Random texts (fixed seed) with
// apostrophes, line breaks and surrogate pairs, changed by typing at the
// cursor or by an insert elsewhere while the edit has a selection.
TEST(DescriptionPage, CutBackMatchesBackspacePresses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under a sanitizer every allocation of a key press unwinds the whole
    // stack; the plain build runs all the rounds.
    constexpr int kRounds = 20;
#else
    constexpr int kRounds = 200;
#endif
    QPlainTextEdit oracle;
    bool cutting = false;
    applyBackspaceRule(&oracle, &cutting);
    // Neither edit is shown: the comparison needs no screen, and a shown
    // edit redraws after every change.
    auto* layout = new PolicyDescriptionLayout(1, false);
    PolicyPageCreator page(layout, QString(), QString());
    QPlainTextEdit* edit = layout->descriptionEdit();

    std::mt19937 random(20261215);
    const auto below = [&random](int n) { return int(random() % unsigned(n)); };
    const QString pieces[] = {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral(" "), QStringLiteral("'"),
                              QStringLiteral("\n"), QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xC3\xA9")};
    const auto text = [&](int length) {
        QString t;
        while (t.size() < length) t += below(8) == 0 ? pieces[below(7)] : pieces[below(2)];
        return t;
    };
    int cut = 0, cutWithSelection = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Mostly near the limit, the change mostly small.
        const QString before = text(below(4) == 0 ? below(40) : 120 + below(35));
        const QString change = text(below(5) == 0 ? 1 + below(40) : 1 + below(6));
        const bool withSelection = below(3) == 0;
        const int a = below(before.size() + 1), b = below(before.size() + 1);
        const int elsewhereAt = below(2) == 0 ? 0 : before.size();
        for (QPlainTextEdit* e : {edit, &oracle}) {
            e->setPlainText(before);
            QTextCursor cursor = e->textCursor();
            if (withSelection) {
                cursor.setPosition(a);
                cursor.setPosition(b, QTextCursor::KeepAnchor);
                e->setTextCursor(cursor);
                QTextCursor elsewhere(e->document());
                elsewhere.setPosition(elsewhereAt);
                elsewhere.insertText(change);
            } else {
                cursor.setPosition(a);
                e->setTextCursor(cursor);
                e->insertPlainText(change);
            }
        }
        ASSERT_EQ(edit->toPlainText().toStdString(), oracle.toPlainText().toStdString()) << "round " << round;
        ASSERT_EQ(edit->textCursor().position(), oracle.textCursor().position()) << "round " << round;
        if (edit->toPlainText().size() < before.size() + change.size()) {
            ++cut;
            cutWithSelection += int(withSelection);
        }
    }
    // The seed gives both paths plenty of cases.
    EXPECT_GT(cut, kRounds / 2);
    EXPECT_GT(cutWithSelection, kRounds / 7);
}

TEST(DescriptionPage, GreyedOrReadOnlyDescriptionIsLeftAsABackspaceLeavesIt) {
    // A Backspace does nothing in a greyed or read-only edit, so text that
    // the program puts there stays.
    const QString added = QStringLiteral("it's ") + QString(160, QLatin1Char('x'));
    for (const bool greyed : {true, false}) {
        QPlainTextEdit oracle;
        bool cutting = false;
        applyBackspaceRule(&oracle, &cutting);
        DescriptionPage p(3, true);
        for (QPlainTextEdit* e : {p.layout->descriptionEdit(), &oracle}) {
            if (greyed)
                e->setEnabled(false);
            else
                e->setReadOnly(true);
            e->moveCursor(QTextCursor::End);
            e->insertPlainText(added);
        }
        EXPECT_EQ(oracle.toPlainText(), added) << greyed;
        EXPECT_EQ(p.layout->getDescription(), added) << greyed;
    }
}

TEST(DescriptionPage, TextSetByTheProgramIsCutOnlyBeforeTheCursor) {
    // A program-set text leaves the cursor at the start, where a Backspace
    // removes nothing: a loaded description keeps what it holds.
    DescriptionPage p(1, true);
    const QString loaded = QStringLiteral("it's ") + QString(200, QLatin1Char('x'));
    p.layout->loadTunnelPolicy(QStringLiteral("t1"), loaded, 1, 0);
    EXPECT_EQ(p.layout->getDescription(), loaded);
    // The next key at the end cuts back to the apostrophe-free, short text.
    QPlainTextEdit* edit = p.layout->descriptionEdit();
    edit->moveCursor(QTextCursor::End);
    QTest::keyClicks(edit, QStringLiteral("y"));
    EXPECT_EQ(p.layout->getDescription(), QStringLiteral("it"));
}

TEST(DescriptionPage, MegabytePasteKeepsTheFirst150InOneChange) {
    DescriptionPage p(1, false);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    QPlainTextEdit* edit = p.layout->descriptionEdit();
    // A megabyte in lines, as a pasted document comes: one line of a
    // megabyte would spend most of a minute in the edit's own line layout
    // before any slot runs. Cut back one Backspace at a time, each coming
    // back through textChanged, this paste would nest a million calls.
    QString big;
    big.reserve(1 << 20);
    const QString line = QString(255, QLatin1Char('x')) + QLatin1Char('\n');
    while (big.size() < (1 << 20)) big.append(line);
    QSignalSpy changes(edit, &QPlainTextEdit::textChanged);
    edit->setFocus();
    paste(edit, big);
    EXPECT_EQ(p.layout->getDescription(), big.left(150));
    EXPECT_EQ(changes.count(), 1) << "the cut back is no change of its own";
}

TEST(DescriptionPage, TicksByModeAndKind) {
    struct Case {
        const char* what;
        int kind;
        bool editMode;
        bool disabledTick, compressionTick;
    };
    const Case cases[] = {
        {"wizard page 8", 1, false, false, false},
        {"tunnel editor", 1, true, true, true},
        {"subnet tunnel editor", 2, true, true, true},
        {"firewall editor", 3, true, true, false},
    };
    for (const Case& c : cases) {
        DescriptionPage p(c.kind, c.editMode);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
        QStringList shown;
        for (QCheckBox* box : p.page->findChildren<QCheckBox*>())
            if (box->isVisible()) shown.append(box->text());
        QStringList expected;
        if (c.disabledTick) expected.append(QStringLiteral("Policy is disabled"));
        if (c.compressionTick) expected.append(QStringLiteral("Compress the traffic on this tunnel"));
        EXPECT_EQ(shown, expected) << c.what;
        EXPECT_TRUE(p.layout->isPolicyEnabled()) << c.what;
        EXPECT_FALSE(p.layout->isCompressionTicked()) << c.what;
    }
}

TEST(DescriptionPage, LoadingATunnelPolicySetsTheTicks) {
    struct Case {
        std::uint8_t enablity, compression;
        bool disabledTicked, compressionTicked;
    };
    const Case cases[] = {
        {0, 0, true, false}, {1, 0, false, false}, {2, 0, true, false},
        {0, 1, true, true},  {1, 1, false, true},  {2, 1, true, true},
        {1, 2, false, false},
    };
    DescriptionPage p(1, true);
    for (const Case& c : cases) {
        // From the opposite ticks, so every load has to set both.
        p.layout->disabledTick()->setChecked(!c.disabledTicked);
        p.layout->compressionTick()->setChecked(!c.compressionTicked);
        p.layout->loadTunnelPolicy(QStringLiteral("tun-1"), QString(), c.enablity, c.compression);
        const std::string what = "Enablity " + std::to_string(c.enablity) + ", Compression " +
                                 std::to_string(c.compression);
        EXPECT_EQ(p.layout->disabledTick()->isChecked(), c.disabledTicked) << what;
        EXPECT_EQ(p.layout->isPolicyEnabled(), !c.disabledTicked) << what;
        EXPECT_EQ(p.layout->compressionTick()->isChecked(), c.compressionTicked) << what;
        EXPECT_EQ(p.layout->isCompressionTicked(), c.compressionTicked) << what;
        EXPECT_EQ(p.layout->getName(), QStringLiteral("tun-1"));
        EXPECT_TRUE(p.layout->descriptionEdit()->isEnabled());
    }
}

TEST(DescriptionPage, LoadingAFirewallPolicyGreysTheDescription) {
    for (std::uint8_t enablity : {0, 1, 2}) {
        DescriptionPage p(3, true);
        p.layout->loadFirewallPolicy(QStringLiteral("fw/2"), enablity);
        EXPECT_EQ(p.layout->getName(), QStringLiteral("fw/2"));
        EXPECT_EQ(p.layout->isPolicyEnabled(), enablity == 1) << int(enablity);
        EXPECT_FALSE(p.layout->descriptionEdit()->isEnabled());
        EXPECT_TRUE(p.layout->disabledTick()->isEnabled());
        EXPECT_EQ(p.layout->compressionTick(), nullptr);
    }
    // On a tunnel page the same load greys the compression tick as well.
    DescriptionPage tunnel(1, true);
    tunnel.layout->loadFirewallPolicy(QStringLiteral("x"), 1);
    EXPECT_FALSE(tunnel.layout->compressionTick()->isEnabled());
    EXPECT_FALSE(tunnel.layout->descriptionEdit()->isEnabled());
}

TEST(CompressionPage, NoAtStartAndTheChoicesExcludeEachOther) {
    HostedPage<PolicyCompressionLayout> p;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&p.window));
    PolicyCompressionLayout* const layout = p.layout;
    EXPECT_EQ(layout->yesButton()->text(), QStringLiteral("Yes"));
    EXPECT_EQ(layout->noButton()->text(), QStringLiteral("No"));
    EXPECT_FALSE(layout->isYesChecked());
    EXPECT_TRUE(layout->isNoChecked());
    clickIndicator(layout->yesButton());
    EXPECT_TRUE(layout->isYesChecked());
    EXPECT_FALSE(layout->isNoChecked());
    clickIndicator(layout->noButton());
    EXPECT_FALSE(layout->isYesChecked());
    EXPECT_TRUE(layout->isNoChecked());
}

}  // namespace
}  // namespace corvan::policy_editor
