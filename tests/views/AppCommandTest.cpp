// The command vocabulary, its decoding and the on-screen-only command bus.
#include "views/AppCommand.h"
#include "views/AppCommandListener.h"

#include <QSet>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace
{

// Every command the default centre carries while the recorder lives.
struct Recorder {
    // Ties the observer to this object's lifetime. A QObject member also makes Recorder impossible
    // to copy, which matters because the callback holds `this`.
    QObject context;
    QList<QVariant> objects;
    Recorder()
    {
        NotificationCenter::defaultCenter().observe(
            AppCommand::notification(), &context,
            [this](const Notification& n) { objects.append(n.object); });
    }
};

} // namespace

// Checks each command against its place in the list, its raw string and its hash. The list is the
// contract: a command added, renamed or moved in the enumeration has to be changed here in the
// same way.
TEST(AppCommandTest, RawValuesRoundTripInDeclarationOrder)
{
    const QStringList expected = {
        "openSong",      "searchYouTube", "exportAudio",       "playPause",      "returnToStart",
        "toggleLoop",    "showEditor",    "showStems",         "zoomIn",         "zoomOut",
        "zoomFit",       "separateWhole", "separateSelection", "openStemFolder", "stopSeparation",
        "serverSettings"};
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(AppCommand::allCases().size(), size_t(expected.size()));
    QSet<size_t> hashes;
    for (int i = 0; i < expected.size(); ++i) {
        const AppCommand command = AppCommand::allCases()[size_t(i)];
        EXPECT_EQ(int(AppCommand::Case(command)), i);
        EXPECT_EQ(command.rawValue(), expected[i]);
        const auto decoded = AppCommand::fromRawValue(expected[i]);
        ASSERT_TRUE(decoded.has_value()) << expected[i].toStdString();
        EXPECT_EQ(*decoded, command);
        // With the same seed a command hashes exactly like its raw string; 7 is an arbitrary seed
        // other than the default.
        EXPECT_EQ(qHash(command, 7), qHash(expected[i], 7));
        hashes.insert(qHash(command));
    }
    // The set drops duplicates, so a full count means that no two commands share a hash.
    EXPECT_EQ(hashes.size(), expected.size());
    EXPECT_EQ(AppCommand::notification(), QStringLiteral("Quillmarsh.AppCommand"));
}

TEST(AppCommandTest, DecodesOnlyAnExactStringObject)
{
    struct Case {
        const char* label;
        QVariant object;
        std::optional<AppCommand> expected;
    };
    // The number 8 is the position of zoomIn in the enumeration, so that case shows that an index
    // is not taken for a command. QByteArray is refused although QVariant could convert it to the
    // very same text.
    const Case cases[] = {
        {"exact", QStringLiteral("zoomIn"), AppCommand(AppCommand::zoomIn)},
        {"capitalised", QStringLiteral("ZoomIn"), std::nullopt},
        {"leading blank", QStringLiteral(" zoomIn"), std::nullopt},
        {"trailing blank", QStringLiteral("zoomIn "), std::nullopt},
        {"empty", QStringLiteral(""), std::nullopt},
        {"no object", QVariant(), std::nullopt},
        {"a number", QVariant(8), std::nullopt},
        {"bytes of a name", QVariant(QByteArray("zoomIn")), std::nullopt},
    };
    for (const Case& c : cases) {
        // The name is not checked: only the object decides.
        const auto decoded = AppCommand::from(Notification{QStringLiteral("Other"), c.object});
        EXPECT_EQ(decoded, c.expected) << c.label;
    }
}

TEST(AppCommandTest, SendPostsTheRawValueAsTheObject)
{
    Recorder recorder;
    AppCommand(AppCommand::separateSelection).send();
    ASSERT_EQ(recorder.objects.size(), 1);
    // toString() would also convert other types, such as a byte array, so the type is checked
    // separately.
    EXPECT_EQ(recorder.objects[0].typeId(), QMetaType::QString);
    EXPECT_EQ(recorder.objects[0].toString(), QStringLiteral("separateSelection"));
}

// Only a view on screen hears commands; it hears them before post() returns, and a
// view shown, hidden and shown again hears each command once.
TEST(AppCommandTest, ListenerHearsCommandsOnlyWhileItsViewIsShown)
{
    QWidget window;
    // A child of the window, so it is shown and hidden along with it and deleted with it.
    auto* page = new QWidget(&window);
    QList<AppCommand> heard;
    auto* listener = new AppCommandListener(page, [&](AppCommand c) { heard.append(c); });

    AppCommand(AppCommand::zoomIn).send();
    EXPECT_TRUE(heard.isEmpty()) << "a view never shown must not react";
    EXPECT_FALSE(listener->listening());

    // Showing the window also shows the page, because the page was never hidden explicitly.
    window.show();
    AppCommand(AppCommand::zoomOut).send();
    EXPECT_EQ(heard, QList<AppCommand>{AppCommand::zoomOut});

    // An explicit hide() outlasts the window being hidden and shown again; Qt brings back only
    // children that were not hidden that way.
    page->hide();
    AppCommand(AppCommand::zoomFit).send();
    window.hide();
    window.show();
    EXPECT_EQ(heard.size(), 1) << "a hidden page stays deaf while its window comes back";

    page->show();
    // Takes the page through another hide and show, so a listener that subscribed again without
    // dropping its first subscription would record the next command twice.
    window.hide();
    window.show();
    // Of these three posts only the first carries an exact raw value; the miscapitalised one and
    // the one without an object add nothing to `heard`.
    NotificationCenter::defaultCenter().post(AppCommand::notification(), QStringLiteral("playPause"));
    NotificationCenter::defaultCenter().post(AppCommand::notification(), QStringLiteral("PlayPause"));
    NotificationCenter::defaultCenter().post(AppCommand::notification());
    EXPECT_EQ(heard, (QList<AppCommand>{AppCommand::zoomOut, AppCommand::playPause}));

    // Hides the page through its window this time, without a hide() on the page itself, and the
    // count has to stay at two.
    window.hide();
    AppCommand(AppCommand::playPause).send();
    EXPECT_EQ(heard.size(), 2);
}
