#include "client/policy_editor/pictures/policy_schema_creator.h"

#include <QStringList>

#include "client/policy_editor/pictures/editor_pictures.h"

namespace corvan::policy_editor {

namespace {

struct CellSize {
    int endWidth, endHeight, arrowWidth, arrowHeight;
};
constexpr CellSize kLarge{128, 128, 128, 64};
constexpr CellSize kSmall{64, 64, 64, 32};

// The two tables, byte for byte as the list's tooltips and the firewall pages
// have always shown them.
const char kThreeImageForm[] =
    "<html><body><table><tr><td align=\"center\" rowspan=\"3\">%1</td><td align=\"center\"><strong>%2</strong>"
    "</td><td align=\"center\" rowspan=\"3\">%3</td></tr><tr><td align=\"center\">%4</td></tr><tr><td></td>"
    "</tr><tr><td align=\"center\">%5</td><td></td><td align=\"center\">%6</td></tr></table></body></html>";

const char kFiveImageForm[] =
    "<html><body><table><tr></td><td align=\"center\" rowspan=\"3\">%1</td><td></td><td align=\"center\" "
    "rowspan=\"3\">%2</td><td align=\"center\"><strong>%3</strong></td><td align=\"center\" rowspan=\"3\">%4"
    "</td><td></td><td align=\"center\" rowspan=\"3\">%5</td></tr><tr><td align=\"center\">%6</td><td "
    "align=\"center\">%7</td><td align=\"center\">%8</td></tr><tr><td align=\"center\"></td><td></td><td>"
    "</td></tr><tr><td align=\"center\">%9</td><td></td><td align=\"center\">%10</td><td></td><td "
    "align=\"center\">%11</td><td></td><td align=\"center\">%12</td></td></tr></table></body></html>";

}  // namespace

QString fillPlaces(const QString& form, const QStringList& values) {
    QString out;
    out.reserve(form.size() + 256);
    for (int i = 0; i < form.size(); ++i) {
        const QChar c = form[i];
        if (c != QLatin1Char('%') || i + 1 >= form.size() || !form[i + 1].isDigit()) {
            out.append(c);
            continue;
        }
        // A place number has one or two digits, as in QString::arg.
        int digits = 1;
        int number = form[i + 1].digitValue();
        if (i + 2 < form.size() && form[i + 2].isDigit()) {
            number = number * 10 + form[i + 2].digitValue();
            digits = 2;
        }
        if (number >= 1 && number <= values.size()) {
            out.append(values[number - 1]);
            i += digits;
        } else {
            out.append(c);
        }
    }
    return out;
}

PolicySchemaCreator::PolicySchemaCreator(int large) : folder_(imageFolder()), large_(large) {
    ends_ = {
        {0, QStringLiteral("/user.png")},      {1, QStringLiteral("/group.png")},
        {2, QStringLiteral("/SinglePC.png")},  {3, QStringLiteral("/SubNet.png")},
        {4, QStringLiteral("/AnyNetwork.png")}, {kGatewayEnd, QStringLiteral("/GatewayUser.png")},
    };
    arrows_ = {
        {0, QStringLiteral("/ArrowBlackLeft.png")},  {1, QStringLiteral("/ArrowGreenLeft.png")},
        {2, QStringLiteral("/ArrowRedLeft.png")},    {3, QStringLiteral("/ArrowBlackTwo.png")},
        {4, QStringLiteral("/ArrowGreentwo.png")},   {5, QStringLiteral("/ArrowRedTwo.png")},
        {6, QStringLiteral("/ArrowBlackRight.png")}, {7, QStringLiteral("/ArrowGreenRight.png")},
        {8, QStringLiteral("/ArrowRedRight.png")},   {kTunnelLine, QStringLiteral("/deftunnel.png")},
    };
}

QString PolicySchemaCreator::imageTag(const QString& path, int width, int height) {
    return QStringLiteral("<img align=\"center\" src=\"%1\" width=\"%2\" height=\"%3\"/>")
        .arg(path.toHtmlEscaped())
        .arg(width)
        .arg(height);
}

QString PolicySchemaCreator::label(const QString& endText) {
    if (endText == QLatin1String("UseRs:AnY")) return QStringLiteral("Any User");
    return endText;
}

QString PolicySchemaCreator::cell(const QMap<int, QString>& table, int key, int width, int height) const {
    if (key == -1 || key == kNone) return QString();
    const auto it = table.constFind(key);
    const QString path = it == table.constEnd() ? QString() : QStringLiteral(":/") + folder_ + it.value();
    return imageTag(path, width, height);
}

QString PolicySchemaCreator::endCell(int key) const {
    const CellSize& size = large_ != 0 ? kLarge : kSmall;
    return cell(ends_, key, size.endWidth, size.endHeight);
}

QString PolicySchemaCreator::arrowCell(int key) const {
    const CellSize& size = large_ != 0 ? kLarge : kSmall;
    return cell(arrows_, key, size.arrowWidth, size.arrowHeight);
}

QString PolicySchemaCreator::createSchema(uint16_t sourceKind, QString sourceText, uint16_t destinationKind,
                                          QString destinationText, uint16_t direction, QString serviceText,
                                          uint16_t policyType, QString sourceGateway,
                                          QString destinationGateway) const {
    if (policyType == kSubnetTunnel)
        return fiveImageSchema(sourceKind, sourceText, destinationKind, destinationText, direction, serviceText,
                               sourceGateway, destinationGateway);
    return threeImageSchema(sourceKind, sourceText, destinationKind, destinationText, direction, serviceText);
}

QString PolicySchemaCreator::threeImageSchema(uint16_t sourceKind, const QString& sourceText,
                                              uint16_t destinationKind, const QString& destinationText,
                                              uint16_t direction, const QString& serviceText) const {
    return fillPlaces(QString::fromLatin1(kThreeImageForm),
                      {endCell(sourceKind), serviceText.toHtmlEscaped(), endCell(destinationKind),
                       arrowCell(direction), label(sourceText).toHtmlEscaped(),
                       label(destinationText).toHtmlEscaped()});
}

QString PolicySchemaCreator::fiveImageSchema(uint16_t sourceKind, const QString& sourceText,
                                             uint16_t destinationKind, const QString& destinationText,
                                             uint16_t direction, const QString& serviceText,
                                             const QString& sourceGateway,
                                             const QString& destinationGateway) const {
    return fillPlaces(QString::fromLatin1(kFiveImageForm),
                      {endCell(sourceKind), endCell(kGatewayEnd), serviceText.toHtmlEscaped(),
                       endCell(kGatewayEnd), endCell(destinationKind), arrowCell(kTunnelLine),
                       arrowCell(direction), arrowCell(kTunnelLine), label(sourceText).toHtmlEscaped(),
                       sourceGateway.toHtmlEscaped(), destinationGateway.toHtmlEscaped(),
                       label(destinationText).toHtmlEscaped()});
}

}  // namespace corvan::policy_editor
