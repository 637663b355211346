/*
 * Drives the server settings sheet through its widgets, found by object name, and checks what
 * reaches QSettings, the stored token and the done callback. The sheet takes its starting values
 * from the stored settings, so a test that needs some stores them before it calls open(). The
 * callback's result tells how a sheet ended: true after saving, false after cancelling, and no
 * entry while it is still open. The connection tests talk to a FakeGpuServer and also check what
 * was, or was not, sent to it.
 */
#include "app/ServerSettingsView.h"
#include "separation/FakeGpuServer.h"
#include "separation/StemServer.h"
#include "support/MemorySecretStore.h"
#include "views/Theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <gtest/gtest.h>

namespace
{

// GoogleTest builds a new fixture object for each test, so the secret store and the list of
// outcomes belong to one test alone.
class ServerSettingsViewTest : public ::testing::Test
{
protected:
    void SetUp() override { QSettings().clear(); }

    // Opens a sheet on the stored settings; `outcomes` collects its done() calls.
    std::unique_ptr<ServerSettingsView> open()
    {
        // The callback holds a pointer to the fixture, so a sheet must not outlive it; the tests
        // keep theirs in local variables.
        auto view = std::make_unique<ServerSettingsView>([this](bool saved) { outcomes.append(saved); });
        view->show();
        return view;
    }

    // Finds a child by type and object name together. It uses EXPECT because ASSERT cannot be used
    // in a function that returns a value; a wrong name is reported and gives null.
    template <typename Widget> static Widget* part(const ServerSettingsView& view, const char* name)
    {
        auto* widget = view.findChild<Widget*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    // Replaces the whole text of the field in one go, without key events.
    static void type(const ServerSettingsView& view, const char* field, const QString& text)
    {
        part<QLineEdit>(view, field)->setText(text);
    }
    static void click(const ServerSettingsView& view, const char* button)
    {
        QTest::mouseClick(part<QPushButton>(view, button), Qt::LeftButton);
    }
    // A hidden label reads as an empty string, so old text cannot pass for a message. This relies
    // on the sheet being shown, as open() does.
    static QString result(const ServerSettingsView& view)
    {
        QLabel* label = part<QLabel>(view, "result");
        return label->isVisible() ? label->text() : QString();
    }

    ScopedMemorySecretStore keyring;
    QList<bool> outcomes;
};

} // namespace

TEST_F(ServerSettingsViewTest, StartsFromTheStoredSettingsWithoutShowingTheToken)
{
    // Opened on empty settings, so these are the defaults. The second sheet is opened only after
    // the values below are stored.
    auto fresh = open();
    EXPECT_EQ(part<QLineEdit>(*fresh, "address")->text(), StemServer::defaultURL);
    EXPECT_FALSE(part<QCheckBox>(*fresh, "useServer")->isChecked());
    EXPECT_EQ(part<QLabel>(*fresh, "tokenCaption")->text(), "Access token");
    EXPECT_EQ(part<QPushButton>(*fresh, "save")->palette().color(QPalette::Button), Theme::accent());

    StemServer::setToken(QStringLiteral("stored-secret"));
    StemServer::setUrl("https://gpu.example.org");
    StemServer::setEnabled(true);
    auto configured = open();
    QLineEdit* token = part<QLineEdit>(*configured, "token");
    // The field stays empty although a token is stored; only the caption tells that there is one.
    EXPECT_TRUE(token->text().isEmpty());
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(part<QLabel>(*configured, "tokenCaption")->text().contains("saved"));
    EXPECT_EQ(part<QLineEdit>(*configured, "address")->text(), "https://gpu.example.org");
    EXPECT_TRUE(part<QCheckBox>(*configured, "useServer")->isChecked());
}

// The typed text and the stored token decide together. An empty field means no change, while one
// with only blanks means delete; without a token left the server is switched off even though the
// box was ticked.
TEST_F(ServerSettingsViewTest, SaveStoresWhatTheSheetShows)
{
    struct Case {
        const char* name;
        std::optional<QString> stored;
        QString typed;
        bool toggle;
        std::optional<QString> token; // afterwards
        bool enabled;                 // afterwards
    };
    const Case cases[] = {
        {"blank field keeps the stored token", "kept", "", true, "kept", true},
        {"only blanks delete it and switch off", "kept", "   ", true, std::nullopt, false},
        {"no token anywhere switches off", std::nullopt, "", true, std::nullopt, false},
        {"typed token is stored trimmed", std::nullopt, " new-token ", true, "new-token", true},
        {"toggle off stays off", "kept", "", false, "kept", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case has to clear the settings and the
        // outcomes itself.
        QSettings().clear();
        StemServer::setToken(c.stored);
        outcomes.clear();
        auto view = open();
        type(*view, "token", c.typed);
        part<QCheckBox>(*view, "useServer")->setChecked(c.toggle);
        click(*view, "save");
        // Comparing the whole list also shows that the callback ran exactly once.
        EXPECT_EQ(outcomes, QList<bool>{true});
        EXPECT_EQ(StemServer::token(), c.token);
        EXPECT_EQ(StemServer::enabled(), c.enabled);
        EXPECT_FALSE(view->isVisible());
        // The default address shown is stored explicitly.
        EXPECT_EQ(QSettings().value(StemServer::urlKey).toString(), StemServer::defaultURL);
    }
}

TEST_F(ServerSettingsViewTest, SaveSaysSoWhenTheKeyringCannotKeepTheToken)
{
    // Makes the store refuse the token, so that saving fails halfway through the user's request.
    keyring->setAvailable(false);
    auto view = open();
    type(*view, "token", "abc");
    part<QCheckBox>(*view, "useServer")->setChecked(true);
    click(*view, "save");
    EXPECT_TRUE(outcomes.isEmpty()) << "the sheet stays open";
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(result(*view).startsWith("Could not save the access token")) << result(*view).toStdString();
    // The switch is not stored either, so the failed save does not leave the server enabled
    // without its token.
    EXPECT_FALSE(QSettings().contains(StemServer::enabledKey));
}

TEST_F(ServerSettingsViewTest, EscapeCancelsAndReturnSaves)
{
    StemServer::setEnabled(false);
    auto cancelled = open();
    type(*cancelled, "address", "https://other.example.org");
    type(*cancelled, "token", "typed");
    // The key goes to the address field, not to the sheet, because that is where the focus is
    // while typing.
    QTest::keyClick(part<QLineEdit>(*cancelled, "address"), Qt::Key_Escape);
    EXPECT_EQ(outcomes, QList<bool>{false});
    EXPECT_FALSE(QSettings().contains(StemServer::urlKey));
    EXPECT_EQ(StemServer::token(), std::nullopt);

    outcomes.clear();
    auto saved = open();
    // Typed with a trailing slash and read back below without it.
    type(*saved, "address", "https://other.example.org/");
    QTest::keyClick(part<QLineEdit>(*saved, "address"), Qt::Key_Return);
    EXPECT_EQ(outcomes, QList<bool>{true});
    EXPECT_EQ(StemServer::url(), "https://other.example.org");
}

// The first case has both tokens but an address of blanks only; the second has a real address but
// no token, typed or stored. Either gap is enough to refuse.
TEST_F(ServerSettingsViewTest, TestConnectionNeedsAnAddressAndAToken)
{
    FakeGpuServer server;
    // The server would answer if asked, so an empty request list means that nothing was sent.
    server.reply("GET", "/health", {200, R"({"status": "ok"})"});
    struct Case {
        QString address;
        QString typed;
        std::optional<QString> stored;
    };
    const Case cases[] = {{" \t", "tok", "stored"}, {server.address(), "", std::nullopt}};
    for (const Case& c : cases) {
        StemServer::setToken(c.stored);
        auto view = open();
        type(*view, "address", c.address);
        type(*view, "token", c.typed);
        click(*view, "testConnection");
        EXPECT_EQ(result(*view), "Enter the server address and your access token first.");
        EXPECT_TRUE(part<QPushButton>(*view, "testConnection")->isEnabled());
    }
    // Gives a request sent by mistake time to arrive before the list is checked.
    QTest::qWait(50);
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(ServerSettingsViewTest, TestConnectionShowsTheAnswerAndStoresNothing)
{
    FakeGpuServer server;
    server.reply("GET", "/health", {200, R"({"status": "ok"})"});
    auto view = open();
    // The trailing slash checks that the sheet still reaches the health path when the address ends
    // in one.
    type(*view, "address", server.address() + "/");
    type(*view, "token", "typed-only");
    click(*view, "testConnection");

    // Read right after the click, before the event loop can deliver the answer, so the waiting
    // state is still on show.
    EXPECT_EQ(result(*view), "Testing… (the first call can take a few seconds)");
    EXPECT_FALSE(part<QPushButton>(*view, "testConnection")->isEnabled());
    EXPECT_TRUE(part<QProgressBar>(*view, "testing")->isVisible());
    // The button is enabled again when the test ends, which makes it the signal to wait for.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return part<QPushButton>(*view, "testConnection")->isEnabled(); }, 10000));
    EXPECT_EQ(result(*view), "Connected: the server answered and is ready for separations.");
    EXPECT_FALSE(part<QProgressBar>(*view, "testing")->isVisible());
    EXPECT_EQ(server.requests().size(), 1);
    // The typed token served for this one call; neither it nor the address is stored without
    // saving.
    EXPECT_EQ(StemServer::token(), std::nullopt);
    EXPECT_FALSE(QSettings().contains(StemServer::urlKey));
    EXPECT_TRUE(outcomes.isEmpty());
}

// In the app's look, whose fonts are sized in pixels, the title still stands out
// above the body text and the captions sit below it.
TEST_F(ServerSettingsViewTest, TitleIsLargerThanTheBodyInTheAppsFonts)
{
    // The font belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QFont before = QApplication::font();
    QApplication::setFont(Theme::font(Theme::TextStyle::Body));
    const auto view = open();
    const QLabel* title = nullptr;
    for (const QLabel* label : view->findChildren<QLabel*>())
        if (label->text() == QStringLiteral("My GPU Server"))
            title = label;
    ASSERT_TRUE(title);
    // pixelSize() is -1 for a font sized in points, so a positive value confirms that the pixel
    // comparison below means something.
    const int body = QApplication::font().pixelSize();
    ASSERT_GT(body, 0);
    EXPECT_GT(title->font().pixelSize(), body);
    for (const QLabel* label : view->findChildren<QLabel*>())
        EXPECT_GT(label->font().pixelSize(), 0) << label->text().toStdString();
    QApplication::setFont(before);
}
