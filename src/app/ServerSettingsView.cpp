/*
 * Builds a form over the stored server settings, lets the user try the typed values, and writes
 * them back on Save. Testing and saving both treat an empty token field as "use the stored one".
 * Save stores the address, then the token, then the switch, and stays open with a message if the
 * token cannot be kept. Save and reject share the finished flag, so the callback hears a single
 * outcome.
 */
#include "app/ServerSettingsView.h"

#include "separation/StemServer.h"
#include "views/Theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace
{

// `font` scaled by `factor`, in whichever unit its size is given: the app's fonts are
// sized in pixels and have no point size.
QFont scaled(QFont font, qreal factor)
{
    // QFont reports -1 for the unit that was not used, so scaling the wrong one would give an
    // invalid size. Pixel sizes are whole numbers: 13 scaled by 0.85 is 11.05 and becomes 11, and
    // the result is kept at 1 or more.
    if (font.pixelSize() > 0)
        font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * factor))));
    else
        font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

QLabel* caption(const QString& text)
{
    auto* label = new QLabel(text);
    label->setFont(scaled(label->font(), 0.85));
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QVBoxLayout* group(QLabel* label, QLineEdit* field)
{
    // Starts without a parent; adding it to the dialog's own layout hands over both the layout and
    // its two widgets.
    auto* layout = new QVBoxLayout;
    layout->setSpacing(4);
    layout->addWidget(label);
    layout->addWidget(field);
    return layout;
}

} // namespace

ServerSettingsView::ServerSettingsView(std::function<void(bool saved)> done, QWidget* parent)
    : QDialog(parent), whenDone(std::move(done)), hasToken(StemServer::token().has_value())
{
    setWindowTitle(tr("My GPU Server"));
    setModal(true);
    setFixedWidth(480);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->setContentsMargins(20, 20, 20, 20);

    auto* title = new QLabel(QStringLiteral("My GPU Server"));
    QFont titleFont = scaled(title->font(), 1.4);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* description =
        new QLabel(QStringLiteral("Separate 4 Stems and 6 Stems on fast cloud GPUs instead of this "
                                  "computer, with the same Demucs models."));
    description->setWordWrap(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(description);

    tokenField = new QLineEdit;
    tokenField->setObjectName(QStringLiteral("token"));
    tokenField->setEchoMode(QLineEdit::Password);
    // The caption is the one sign that a token is stored, since the field itself starts empty. The
    // check was made once, when the sheet was created.
    auto* tokenCaption =
        caption(hasToken ? QStringLiteral("Access token (a token is saved; leave this blank to "
                                          "keep it)")
                         : QStringLiteral("Access token"));
    tokenCaption->setObjectName(QStringLiteral("tokenCaption"));
    layout->addLayout(group(tokenCaption, tokenField));

    addressField = new QLineEdit(StemServer::url());
    addressField->setObjectName(QStringLiteral("address"));
    layout->addLayout(
        group(caption(QStringLiteral("Server address (leave as is unless you were given a different one)")),
              addressField));

    useServerToggle = new QCheckBox(QStringLiteral("Run the 4 Stems and 6 Stems modes on this server"));
    useServerToggle->setObjectName(QStringLiteral("useServer"));
    useServerToggle->setChecked(StemServer::enabled());
    layout->addSpacing(2);
    layout->addWidget(useServerToggle);

    // Server texts are shown as plain text, never interpreted.
    resultLabel = caption(QString());
    resultLabel->setObjectName(QStringLiteral("result"));
    resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    resultLabel->hide();
    layout->addWidget(resultLabel);

    auto* buttons = new QHBoxLayout;
    testButton = new QPushButton(QStringLiteral("Test Connection"));
    testButton->setObjectName(QStringLiteral("testConnection"));
    // Push buttons in a dialog take over the Enter key when focused unless this is off. With it
    // off here and on Cancel, Enter goes to Save, the default button.
    testButton->setAutoDefault(false);
    buttons->addWidget(testButton);
    testingIndicator = new QProgressBar;
    testingIndicator->setObjectName(QStringLiteral("testing"));
    testingIndicator->setRange(0, 0);
    testingIndicator->setTextVisible(false);
    testingIndicator->setFixedSize(60, 12);
    testingIndicator->hide();
    buttons->addWidget(testingIndicator);
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    auto* saveButton = new QPushButton(QStringLiteral("Save"));
    saveButton->setObjectName(QStringLiteral("save"));
    saveButton->setDefault(true);
    QPalette tint = saveButton->palette();
    tint.setColor(QPalette::Button, Theme::accent());
    tint.setColor(QPalette::ButtonText, Qt::black);
    saveButton->setPalette(tint);
    saveButton->setAutoFillBackground(true);
    buttons->addWidget(saveButton);
    layout->addSpacing(6);
    layout->addLayout(buttons);

    connect(testButton, &QPushButton::clicked, this, &ServerSettingsView::testConnection);
    connect(cancel, &QPushButton::clicked, this, &ServerSettingsView::reject);
    connect(saveButton, &QPushButton::clicked, this, &ServerSettingsView::save);
}

// An empty text hides the label, so the layout gives it no room.
void ServerSettingsView::setResult(const QString& text)
{
    resultLabel->setText(text);
    resultLabel->setVisible(!text.isEmpty());
}

void ServerSettingsView::setTesting(bool on)
{
    testing = on;
    testButton->setEnabled(!on);
    testingIndicator->setVisible(on);
}

void ServerSettingsView::testConnection()
{
    if (testing)
        return;
    // A typed token wins over the stored one. With neither, value_or yields an empty string, which
    // the check below answers with a message instead of a call.
    QString token = tokenField->text();
    if (token.isEmpty())
        token = StemServer::token().value_or(QString());
    if (addressField->text().trimmed().isEmpty() || token.isEmpty()) {
        setResult(QStringLiteral("Enter the server address and your access token first."));
        return;
    }
    setTesting(true);
    setResult(QStringLiteral("Testing… (the first call can take a few seconds)"));
    // Until this callback runs, testing stays true and the button stays disabled, so a second test
    // cannot start in the meantime.
    StemServer::test(addressField->text(), token, this, [this](const QString& answer) {
        setResult(answer);
        setTesting(false);
    });
}

void ServerSettingsView::save()
{
    StemServer::setUrl(addressField->text());
    if (!tokenField->text().isEmpty() && !StemServer::setToken(tokenField->text())) {
        // Without a keyring nothing can keep the token; the user has to know, rather
        // than find the server switched off later.
        setResult(QStringLiteral("Could not save the access token: no keyring service (Secret Service) is "
                                 "available on this computer. Start one, then save again."));
        return;
    }
    // Asked after the address and token are written, so the answer is about the new settings. A
    // ticked box without a configured server is stored as off.
    StemServer::setEnabled(useServerToggle->isChecked() && StemServer::isConfigured());
    // Set before the callback runs: if that closes the sheet by way of reject, the outcome is
    // already marked as reported and no false follows the true.
    finished = true;
    if (whenDone)
        whenDone(true);
    accept();
}

// Cancel, Escape and the window's close button all arrive here, the last two through QDialog. The
// flag goes up before the callback, so a reject from within it does not report twice.
void ServerSettingsView::reject()
{
    if (!finished) {
        finished = true;
        if (whenDone)
            whenDone(false);
    }
    QDialog::reject();
}
