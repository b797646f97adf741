#include "client/ui/widgets/pin_level.h"

#include <cstdlib>

namespace corvan::ui {

namespace {

bool isUpper(QChar c) {
    return c >= QChar(u'A') && c <= QChar(u'Z');
}
bool isLower(QChar c) {
    return c >= QChar(u'a') && c <= QChar(u'z');
}
bool isDigit(QChar c) {
    return c >= QChar(u'0') && c <= QChar(u'9');
}
bool isSymbol(QChar c) {
    return QStringLiteral("!@#$%^&*").contains(c);
}
bool isLetter(QChar c) {
    return isUpper(c) || isLower(c);
}

// Pairs of neighbours that are both in the class, times -2.
int runDeduction(const QString& text, bool (*inClass)(QChar)) {
    int pairs = 0;
    for (int k = 0; k + 1 < text.size(); ++k)
        if (inClass(text[k]) && inClass(text[k + 1])) ++pairs;
    return -2 * pairs;
}

}  // namespace

int pinScore(const QString& text, int minimumLength) {
    const int n = text.size();
    int upper = 0, lower = 0, digits = 0, symbols = 0, middle = 0;
    for (int i = 0; i < n; ++i) {
        const QChar c = text[i];
        upper += isUpper(c);
        lower += isLower(c);
        digits += isDigit(c);
        symbols += isSymbol(c);
        if (i >= 2 && (isDigit(c) || isSymbol(c))) ++middle;
    }
    const int letters = upper + lower;

    int score = 0;
    int rules = 0;
    if (n > 0) {
        score += 4 * n;
        ++rules;
    }
    if (lower > 0 && lower != n) {
        score += 2 * (n - lower);
        ++rules;
    }
    if (upper > 0 && upper != n) {
        score += 2 * (n - upper);
        ++rules;
    }
    if (digits > 0 && digits != n) {
        score += 4 * digits;
        ++rules;
    }
    if (symbols > 0) {
        score += 6 * symbols;
        ++rules;
    }
    if (middle > 0) {
        score += 2 * middle;
        ++rules;
    }
    if (n > minimumLength) ++rules;
    if (rules >= 5) score += 2 * rules;

    if (n > 0 && letters == n) score -= n;
    if (n > 0 && digits == n) score -= n;
    if (letters > 0) {
        for (int i = 0; i < n; ++i) {
            if (!isLetter(text[i])) continue;
            for (int j = 0; j < n; ++j)
                if (j != i && text[j] == text[i]) score -= n / std::abs(j - i);
        }
    }
    if (digits > 0) score += runDeduction(text, isDigit);
    if (upper > 0) score += runDeduction(text, isUpper);
    if (lower > 0) score += runDeduction(text, isLower);

    return score > 100 ? 100 : score;
}

PinLevel::PinLevel(QObject* parent, int minimumLength) : QObject(parent), minimumLength_(minimumLength) {}

int PinLevel::getScore(const QString& text, int minimumLength) {
    minimumLength_ = minimumLength;
    return pinScore(text, minimumLength);
}

}  // namespace corvan::ui
