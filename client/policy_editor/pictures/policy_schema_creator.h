// The policy picture: a policy's ends, direction and service as a small HTML
// table of pictures with labels, which Qt's rich-text engine shows in a label
// or a tooltip. It formats text only: it reads no policy and draws nothing.
//
// Subnet-to-subnet tunnels (policy type 2) get five pictures in a row: source
// end, source gateway, destination gateway, destination end, with tunnel
// lines between the ends and their gateways and the direction arrow between
// the gateways. Every other type gets three: source end, arrow, destination
// end. Large cells are 128 pixels (ends 128 x 128, arrows 128 x 64), small
// ones 64 (64 x 64, 64 x 32).
//
// Every text (end labels, gateways, service) is user text: it is
// HTML-escaped before it enters the table, and the table's places are filled
// in one pass, so a "%2" inside a label stays as typed.
#pragma once

#include <QMap>
#include <QString>
#include <cstdint>

namespace corvan::policy_editor {

class PolicySchemaCreator {
public:
    // Keys of the end and arrow tables that are not policy values.
    static constexpr int kGatewayEnd = 5;    // the picture of a tunnel gateway
    static constexpr int kTunnelLine = 9;    // the line between an end and its gateway
    static constexpr uint16_t kNone = 0xFFFF;  // nothing chosen: the cell stays empty
    static constexpr uint16_t kSubnetTunnel = 2;  // the policy type drawn with gateways

    explicit PolicySchemaCreator(int large);
    virtual ~PolicySchemaCreator() = default;

    QString createSchema(uint16_t sourceKind, QString sourceText, uint16_t destinationKind,
                         QString destinationText, uint16_t direction, QString serviceText,
                         uint16_t policyType, QString sourceGateway, QString destinationGateway) const;

    // A cell: the picture of `key` at this renderer's size; kNone gives an
    // empty text, a key without a picture an image with an empty source.
    QString endCell(int key) const;
    QString arrowCell(int key) const;

    static QString imageTag(const QString& path, int width, int height);
    // "UseRs:AnY" (exactly these capitals) is shown as "Any User".
    static QString label(const QString& endText);

private:
    QString threeImageSchema(uint16_t sourceKind, const QString& sourceText, uint16_t destinationKind,
                             const QString& destinationText, uint16_t direction,
                             const QString& serviceText) const;
    QString fiveImageSchema(uint16_t sourceKind, const QString& sourceText, uint16_t destinationKind,
                            const QString& destinationText, uint16_t direction, const QString& serviceText,
                            const QString& sourceGateway, const QString& destinationGateway) const;
    QString cell(const QMap<int, QString>& table, int key, int width, int height) const;

    QString folder_;
    int large_;
    QMap<int, QString> ends_;
    QMap<int, QString> arrows_;
};

// Fills the places %1 .. %99 of `form` from `values` (values[0] fills %1) in
// one pass over the form: text that a value brings in is never read again
// for places. A place without a value stays as it is.
QString fillPlaces(const QString& form, const QStringList& values);

}  // namespace corvan::policy_editor
