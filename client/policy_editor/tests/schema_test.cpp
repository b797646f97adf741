// The policy picture's HTML, as exact texts: the tables are read by Qt's
// rich-text engine and pinned here byte for byte.
#include <gtest/gtest.h>

#include "client/policy_editor/pictures/policy_schema_creator.h"

namespace corvan::policy_editor {
namespace {

QString img(const char* file, int w, int h) {
    return QStringLiteral("<img align=\"center\" src=\":/Images/%1\" width=\"%2\" height=\"%3\"/>")
        .arg(QString::fromLatin1(file))
        .arg(w)
        .arg(h);
}

TEST(PolicySchema, Cells) {
    const PolicySchemaCreator small(0), large(7);
    struct Case {
        const char* what;
        QString got, want;
    };
    const Case cases[] = {
        {"small host end", small.endCell(2),
         QStringLiteral("<img align=\"center\" src=\":/Images/SinglePC.png\" width=\"64\" height=\"64\"/>")},
        {"large host end", large.endCell(2), img("SinglePC.png", 128, 128)},
        {"group end", small.endCell(1), img("group.png", 64, 64)},
        {"gateway end", large.endCell(5), img("GatewayUser.png", 128, 128)},
        {"small arrow", small.arrowCell(4), img("ArrowGreentwo.png", 64, 32)},
        {"large arrow", large.arrowCell(8), img("ArrowRedRight.png", 128, 64)},
        {"tunnel line", large.arrowCell(9), img("deftunnel.png", 128, 64)},
        {"end kind 6 has no picture", small.endCell(6),
         QStringLiteral("<img align=\"center\" src=\"\" width=\"64\" height=\"64\"/>")},
        {"arrow 10 has no picture", small.arrowCell(10),
         QStringLiteral("<img align=\"center\" src=\"\" width=\"64\" height=\"32\"/>")},
        {"nothing chosen, end", small.endCell(0xFFFF), QString()},
        {"nothing chosen, arrow", large.arrowCell(-1), QString()},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PolicySchema, Labels) {
    EXPECT_EQ(PolicySchemaCreator::label(QStringLiteral("UseRs:AnY")), QStringLiteral("Any User"));
    for (const char* text : {"users:any", "USERS:ANY", "UseRs:AnY ", "Me", ""})
        EXPECT_EQ(PolicySchemaCreator::label(QString::fromLatin1(text)), QString::fromLatin1(text)) << text;
}

TEST(PolicySchema, SmallThreeImageTable) {
    const QString html = PolicySchemaCreator(0).createSchema(0, QStringLiteral("UseRs:AnY"), 2,
                                                             QStringLiteral("10.0.0.5"), 8, QStringLiteral("HTTPS"),
                                                             3, QString(), QString());
    const QString want =
        QStringLiteral(
            "<html><body><table><tr><td align=\"center\" rowspan=\"3\">%1</td><td align=\"center\"><strong>HTTPS"
            "</strong></td><td align=\"center\" rowspan=\"3\">%2</td></tr><tr><td align=\"center\">%3</td></tr>"
            "<tr><td></td></tr><tr><td align=\"center\">Any User</td><td></td><td align=\"center\">10.0.0.5</td>"
            "</tr></table></body></html>")
            .arg(img("user.png", 64, 64), img("SinglePC.png", 64, 64), img("ArrowRedRight.png", 64, 32));
    EXPECT_EQ(html, want);
}

TEST(PolicySchema, LargeFiveImageTable) {
    const QString html = PolicySchemaCreator(1).createSchema(
        3, QStringLiteral("167837696/16"), 3, QStringLiteral("167903232/16"), 4, QStringLiteral("ANY"), 2,
        QStringLiteral("192.0.2.1"), QStringLiteral("198.51.100.7"));
    const QString want =
        QStringLiteral(
            "<html><body><table><tr></td><td align=\"center\" rowspan=\"3\">%1</td><td></td><td align=\"center\" "
            "rowspan=\"3\">%2</td><td align=\"center\"><strong>ANY</strong></td><td align=\"center\" "
            "rowspan=\"3\">%2</td><td></td><td align=\"center\" rowspan=\"3\">%1</td></tr><tr><td "
            "align=\"center\">%3</td><td align=\"center\">%4</td><td align=\"center\">%3</td></tr><tr><td "
            "align=\"center\"></td><td></td><td></td></tr><tr><td align=\"center\">167837696/16</td><td></td>"
            "<td align=\"center\">192.0.2.1</td><td></td><td align=\"center\">198.51.100.7</td><td></td><td "
            "align=\"center\">167903232/16</td></td></tr></table></body></html>")
            .arg(img("SubNet.png", 128, 128), img("GatewayUser.png", 128, 128), img("deftunnel.png", 128, 64),
                 img("ArrowGreentwo.png", 128, 64));
    EXPECT_EQ(html, want);
}

TEST(PolicySchema, PolicyTypeChoosesTheTable) {
    const PolicySchemaCreator small(0);
    auto schema = [&](uint16_t type) {
        return small.createSchema(2, QStringLiteral("a"), 2, QStringLiteral("b"), 4, QStringLiteral("s"), type,
                                  QStringLiteral("1.2.3.4"), QStringLiteral("5.6.7.8"));
    };
    for (uint16_t type : {0, 1, 3, 4}) {
        const QString html = schema(type);
        EXPECT_EQ(html.count(QStringLiteral("<img")), 3) << type;
        EXPECT_FALSE(html.contains(QStringLiteral("1.2.3.4"))) << type;
        EXPECT_FALSE(html.contains(QStringLiteral("deftunnel"))) << type;
    }
    const QString five = schema(2);
    EXPECT_EQ(five.count(QStringLiteral("<img")), 7);
    EXPECT_EQ(five.count(QStringLiteral("deftunnel.png")), 2);
    EXPECT_EQ(five.count(QStringLiteral("GatewayUser.png")), 2);
    EXPECT_TRUE(five.contains(QStringLiteral(">1.2.3.4<")));
    EXPECT_TRUE(five.contains(QStringLiteral(">5.6.7.8<")));
}

TEST(PolicySchema, NoDirectionLeavesTheArrowPlaceEmpty) {
    const QString html = PolicySchemaCreator(0).createSchema(2, QStringLiteral("a"), 3, QStringLiteral("b"),
                                                             0xFFFF, QStringLiteral("s"), 1, QString(), QString());
    EXPECT_TRUE(html.contains(QStringLiteral("</td></tr><tr><td align=\"center\"></td></tr><tr><td></td></tr>")))
        << html.toStdString();
    EXPECT_EQ(html.count(QStringLiteral("<img")), 2);
    EXPECT_FALSE(html.contains(QStringLiteral("Arrow")));
}

TEST(PolicySchema, UserTextIsEscapedAndNeverFilledAgain) {
    // Labels, gateways and the service are typed by users; a place marker
    // inside them stays as typed, markup is shown as text.
    const PolicySchemaCreator small(0);
    const QString three = small.createSchema(0, QStringLiteral("<b>%2"), 2, QStringLiteral("%1 & %6"), 4,
                                             QStringLiteral("<i>svc</i>"), 3, QString(), QString());
    EXPECT_TRUE(three.contains(QStringLiteral("<td align=\"center\">&lt;b&gt;%2</td>"))) << three.toStdString();
    EXPECT_TRUE(three.contains(QStringLiteral("<td align=\"center\">%1 &amp; %6</td>"))) << three.toStdString();
    EXPECT_TRUE(three.contains(QStringLiteral("<strong>&lt;i&gt;svc&lt;/i&gt;</strong>")));
    EXPECT_FALSE(three.contains(QStringLiteral("<b>")));

    const QString five = small.createSchema(3, QStringLiteral("%12"), 3, QStringLiteral("net"), 4,
                                            QStringLiteral("%3"), 2, QStringLiteral("\"gw\"%10"),
                                            QStringLiteral("<script>"));
    EXPECT_TRUE(five.contains(QStringLiteral("<td align=\"center\">%12</td>")));
    EXPECT_TRUE(five.contains(QStringLiteral("<strong>%3</strong>")));
    EXPECT_TRUE(five.contains(QStringLiteral("<td align=\"center\">&quot;gw&quot;%10</td>")));
    EXPECT_TRUE(five.contains(QStringLiteral("<td align=\"center\">&lt;script&gt;</td>")));
    EXPECT_TRUE(five.contains(QStringLiteral("<td align=\"center\">net</td></td></tr>")));
}

TEST(FillPlaces, OnePassLikeArgWithoutRefilling) {
    struct Case {
        const char* what;
        const char* form;
        QStringList values;
        const char* want;
    };
    const Case cases[] = {
        {"one and two digits", "%1|%10|%2", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "J"}, "a|J|b"},
        {"value holding a place", "%1 %2", {"%2", "x"}, "%2 x"},
        {"place without value", "%1 %3", {"a", "b"}, "a %3"},
        {"lone percent", "100% %1%", {"x"}, "100% x%"},
        {"zero is no place", "%0%1", {"x"}, "%0x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fillPlaces(QString::fromLatin1(c.form), c.values), QString::fromLatin1(c.want)) << c.what;
}

}  // namespace
}  // namespace corvan::policy_editor
