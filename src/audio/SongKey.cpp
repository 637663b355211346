#include "audio/SongKey.h"

#include "audio/JsonFields.h"

#include <cmath>
#include <cstdio>

namespace
{

// Major keys are spelled the way they are usually written (D♭ major, not C♯
// major); minor keys follow their relative majors' habits (C♯ minor, G♯ minor).
const char16_t* const majorNames[12] = {u"C",  u"D♭", u"D",  u"E♭", u"E",  u"F",
                                        u"F♯", u"G",  u"A♭", u"A",  u"B♭", u"B"};
const char16_t* const minorNames[12] = {u"C",  u"C♯", u"D",  u"E♭", u"E",  u"F",
                                        u"F♯", u"G",  u"G♯", u"A",  u"B♭", u"B"};

int pitchClass(long long value)
{
    const int rest = static_cast<int>(value % 12);
    return rest < 0 ? rest + 12 : rest;
}

} // namespace

QString SongKey::name(int shift) const
{
    const int index = pitchClass(pitchClass(tonic) + pitchClass(shift));
    const char16_t* note = minor ? minorNames[index] : majorNames[index];
    return QString::fromUtf16(note) + (minor ? QStringLiteral(" minor") : QStringLiteral(" major"));
}

QString SongKey::practiceName(double semitones, double cents) const
{
    // Whole cents first, then the nearest whole semitone; the rest is what the
    // semitone shift leaves over, between −50 and +50 cents.
    double totalCents = std::round(semitones * 100.0 + cents);
    if (!std::isfinite(totalCents))
        totalCents = 0;
    const double wholeShift = std::round(totalCents / 100.0);
    double restCents = totalCents - 100.0 * wholeShift;
    if (!(std::abs(restCents) <= 50)) // only beyond what a double holds exactly
        restCents = 0;
    const int rest = static_cast<int>(restCents);
    // fmod keeps the shift's pitch class exact however large the transposition.
    const int shift = static_cast<int>(std::fmod(wholeShift, 12.0));
    QString text = name(shift);
    if (rest != 0)
        text += QString::asprintf(" (%+d", rest) + QChar(0x00A2) + QLatin1Char(')');
    return text;
}

QJsonObject SongKey::toJson() const
{
    return QJsonObject{{QStringLiteral("tonic"), tonic}, {QStringLiteral("minor"), minor}};
}

SongKey SongKey::fromJson(const QJsonObject& object)
{
    return SongKey(JsonFields::requireInteger(object, QStringLiteral("tonic")),
                   JsonFields::requireBool(object, QStringLiteral("minor")));
}
