#pragma once

#include <QHashFunctions>
#include <QString>
#include <QStringList>
#include <array>
#include <optional>

// How a song is split into stems: four stems at the best quality, four stems
// faster, or six stems. Gives the layout picker's texts, the stem names in the order
// they are separated, registered and shown, and remembers the user's last choice.
// Stem names are lower case everywhere.
//
// A plain value; every member may be used on any thread except `saved`/`setSaved`,
// which touch the settings and belong on the main thread.
class StemLayout
{
public:
    enum Case { best4, fast4, six };

    constexpr StemLayout(Case value = best4) : value(value) {}

    // "best4", "fast4" or "six" exactly; anything else gives nothing.
    static std::optional<StemLayout> fromRawValue(const QString& rawValue);
    static constexpr std::array<StemLayout, 3> allCases() { return {best4, fast4, six}; }

    constexpr Case kind() const { return value; }
    QString rawValue() const;
    QString id() const { return rawValue(); }
    QString title() const;  // "4 Stems · Best", …
    QString detail() const; // one sentence for the picker
    const QStringList& names() const;

    static const QStringList& fourNames(); // vocals, bass, drums, other
    static const QStringList& sixNames();  // vocals, guitar, piano, bass, drums, other

    // The file name of a stem: the name capitalised word by word, then "." and the
    // extension ("vocals", "mp3" gives "Vocals.mp3").
    static QString fileName(const QString& stemName, const QString& extension);
    // The stem name capitalised word by word ("vocals" gives "Vocals").
    static QString capitalized(const QString& stemName);

    // The last chosen layout (settings key "Quillmarsh.StemLayout.v1"): "six" and
    // "fast4" as written, best4 for anything else or nothing. Main thread.
    static StemLayout saved();
    // Stores the layout's raw value under that key. Main thread.
    static void setSaved(StemLayout layout);

    friend constexpr bool operator==(StemLayout, StemLayout) = default;

private:
    Case value;
};

inline size_t qHash(StemLayout layout, size_t seed = 0) noexcept
{
    return qHash(int(layout.kind()), seed);
}
