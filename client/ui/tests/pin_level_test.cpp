#include "client/ui/widgets/pin_level.h"

#include <gtest/gtest.h>

namespace corvan::ui {
namespace {

struct ScoreCase {
    const char* what;
    const char* pin;
    int minimum;
    int expected;
};

// Each expected value worked out by hand from the rules: additions A1..A8,
// deductions D1..D6 (see pin_level.h for the order).
const ScoreCase kCases[] = {
    {"empty text", "", 5, 0},
    // A1 16; D1 -4; D3 pairs at distance 1 (6x4), 2 (4x2), 3 (2x1) = -34; D6 3 pairs -6.
    {"four equal lower-case letters", "aaaa", 5, -28},
    // A1 20, A6 3 digits past the second = 6; D2 -5; D4 4 pairs -8.
    {"five digits", "12345", 5, 13},
    {"five other digits", "90817", 5, 13},
    // A1 4; D1 -1; no pairs.
    {"one lower-case letter", "a", 5, 3},
    // A1 4; A4 silent (D = n); D2 -1.
    {"one digit", "7", 5, 3},
    // A1 8, A2 2*(2-1)=2, A3 2*(2-1)=2 -> c=3; no A8; D1 -2; D3 none (a != B).
    {"lower then upper", "aB", 5, 10},
    // A1 12; A2 2*(3-2)=2; A4 4*1=4; A6 digit at index 2 -> 2; c=4, so 20. D6 "ab" -2.
    {"two letters and a digit", "ab1", 5, 18},
    // A1 4*3=12; A5 6*3=18; A6 one symbol past index 1 -> 2; c=3. No letters or digits.
    {"three symbols", "!@#", 5, 32},
    // A hyphen counts in n only: A1 4*4=16; A4 4*3=12 (D=3 != 4); A6 "23" -> 4; c=3.
    // D4 "12","23" no: pairs (1,2)? text "1-23": pairs "1-" no, "-2" no, "23" yes -> -2.
    {"hyphen counts only in the length", "1-23", 3, 30},
    // Underscore likewise: A1 8, A2 2*(2-1)=2 (the one letter is not all of n);
    // D1 silent (letters 1 != n 2).
    {"underscore and a letter", "_a", 5, 10},
    // A7: n=6 > minimum 5 adds a rule. "aB1!cD": U=2 L=2 D=1 S=1 n=6.
    // A1 24, A2 2*4=8, A3 2*4=8, A4 4, A5 6, A6 "1!" -> 4, A7 -> c=7, A8 14. Sum 68.
    // D3: letters all different -> 0. D5/D6: no neighbouring pairs of one case. 68.
    {"six mixed, longer than the minimum", "aB1!cD", 5, 68},
    // Same text, minimum 6: A7 silent, c=6, A8 12. Sum 66.
    {"six mixed, at the minimum", "aB1!cD", 6, 66},
    // Repeated letter at distance 2 in "aba": D3 pairs (0,2),(2,0): 3/2=1 each -> -2.
    // A1 12; L=3=n so A2 silent; D1 -3; D6 2 pairs -4. 12-3-2-4.
    {"repeat at distance two", "aba", 5, 3},
    // Upper-case runs: "ABC": A1 12; D1 -3; D5 2 pairs -4. 5.
    {"upper-case run", "ABC", 5, 5},
    // Digit repeats are not letter repeats: "1111": A1 16; A6 2 digits -> 4; D2 -4; D4 3 pairs -6. 10.
    {"repeated digits", "1111", 5, 10},
    // 20 mixed characters: far above 100, cut.
    {"twenty mixed characters", "aB3$eF7*iJ1!mN5@qR9#", 5, 100},
};

TEST(PinScore, Table) {
    for (const auto& c : kCases) {
        EXPECT_EQ(pinScore(QString::fromUtf8(c.pin), c.minimum), c.expected)
            << c.what << ": \"" << c.pin << '"';
    }
}

TEST(PinScore, NoLowerBound) {
    // Long single-letter texts fall far below zero.
    EXPECT_LT(pinScore(QString(12, QChar(u'z')), 5), -100);
}

TEST(PinLevel, GetScoreStoresTheMinimum) {
    PinLevel level(nullptr, 5);
    EXPECT_EQ(level.minimumLength(), 5);
    EXPECT_EQ(level.getScore(QStringLiteral("aB1!cD"), 6), 66);
    EXPECT_EQ(level.minimumLength(), 6);
}

}  // namespace
}  // namespace corvan::ui
