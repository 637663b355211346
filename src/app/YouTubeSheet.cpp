#include "app/YouTubeSheet.h"

#include "app/BusySpinner.h"
#include "app/YouTubeSheetRules.h"
#include "audio/SongName.h"
#include "download/AudioDownloadModel.h"
#include "download/DownloadsAccess.h"
#include "download/SearchPageView.h"
#include "download/YTDLPUpdates.h"
#include "platform/FileChooser.h"
#include "platform/SymbolImages.h"
#include "views/Theme.h"

#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace YouTubeSheetRules;

namespace
{

// The download card's background: the panel fill in a rounded rectangle.
class Card : public QWidget
{
public:
    explicit Card(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::panelFill());
        painter.drawRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    }
};

// Keeps a widget clipped to a rounded rectangle as it resizes.
class RoundedClip : public QObject
{
public:
    explicit RoundedClip(QWidget* target) : QObject(target), target(target)
    {
        target->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize) {
            QPainterPath path;
            path.addRoundedRect(QRectF(target->rect()), cornerRadius, cornerRadius);
            target->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
        return false;
    }

private:
    QWidget* target;
};

QLabel* caption(const QString& text, const QColor& colour, QWidget* parent, bool selectable)
{
    auto* label = new QLabel(text, parent);
    // Tool output and status lines are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(Theme::TextStyle::Caption));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
    label->setWordWrap(true);
    if (selectable)
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// The bordered prominent look: filled with the accent, dark text on it.
void makeProminent(QPushButton* button)
{
    const QColor accent = Theme::accent();
    QColor dimmed = accent;
    dimmed.setAlphaF(0.35);
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: black; border: none;"
                       " border-radius: 6px; padding: 4px 12px; }"
                       "QPushButton:pressed { background: %2; }"
                       "QPushButton:disabled { background: %3; color: rgba(0, 0, 0, 0.5); }")
            .arg(accent.name(), accent.darker(120).name(), dimmed.name(QColor::HexArgb)));
}

} // namespace

YouTubeSheet::YouTubeSheet(YouTubeSheetState& state, YouTubeSheetHost& host, AudioDownloadModel& downloader,
                           YTDLPUpdates& updates, FolderChooser& folders, FileChooser& files, QWidget* parent)
    : QDialog(parent), state(state), host(host), downloader(downloader), updates(updates), folders(folders),
      files(files)
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(spacing);
    // The sheet never gets smaller than its parts need, so a long message grows the
    // sheet instead of pushing the card under the web page.
    column->setSizeConstraint(QLayout::SetMinimumSize);

    // Header: the title with its symbol, and Done (Esc does the same).
    auto* header = new QHBoxLayout;
    auto* symbol = new QLabel(this);
    const QIcon playRectangle = SymbolImages::icon(QStringLiteral("play.rectangle"), Theme::accent());
    symbol->setPixmap(playRectangle.pixmap(22, 22));
    symbol->setVisible(!playRectangle.isNull());
    auto* heading = new QLabel(title, this);
    QFont headingFont = Theme::font(Theme::TextStyle::Title3);
    headingFont.setWeight(QFont::Bold);
    heading->setFont(headingFont);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setAutoDefault(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(symbol);
    header->addWidget(heading);
    header->addStretch(1);
    header->addWidget(done);
    column->addLayout(header);

    // Search row.
    auto* searchRow = new QHBoxLayout;
    searchField = new QLineEdit(state.searchText, this);
    searchField->setObjectName(QStringLiteral("searchField"));
    searchField->setPlaceholderText(searchPlaceholder);
    searchField->setClearButtonEnabled(false);
    connect(searchField, &QLineEdit::textEdited, this,
            [this](const QString& text) { this->state.searchText = text; });
    connect(searchField, &QLineEdit::returnPressed, this, &YouTubeSheet::submitSearch);
    auto* searchButton = new QPushButton(QStringLiteral("Search"), this);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    searchButton->setAutoDefault(false);
    makeProminent(searchButton);
    connect(searchButton, &QPushButton::clicked, this, &YouTubeSheet::submitSearch);
    searchRow->addWidget(searchField, 1);
    searchRow->addWidget(searchButton);
    column->addLayout(searchRow);
    searchFailure = caption(searchFailed, Theme::systemOrange(), this, false);
    searchFailure->setObjectName(QStringLiteral("searchFailure"));
    searchFailure->hide();
    column->addWidget(searchFailure);

    // The search page, new with every showing.
    webView = SearchPageView::create(this);
    webView->setMinimumSize(sheetMinimumWidth - 2 * padding, webMinimumHeight);
    webView->onLoadFailed = [this] { searchFailure->show(); };
    new RoundedClip(webView);
    webView->onVideoSelected = [this](const QString& link) {
        this->state.selectedVideo = link;
        if (linkField->text() != link)
            linkField->setText(link);
        showDownloader();
    };
    column->addWidget(webView, 1);

    // Download card.
    auto* card = new Card(this);
    auto* cardColumn = new QVBoxLayout(card);
    cardColumn->setContentsMargins(cardPadding, cardPadding, cardPadding, cardPadding);
    cardColumn->setSpacing(cardSpacing);
    cardColumn->addWidget(caption(linkPrompt, Theme::secondaryLabel(), card, false));
    auto* linkRow = new QHBoxLayout;
    linkRow->setSpacing(linkRowSpacing);
    linkField = new QLineEdit(state.selectedVideo, card);
    linkField->setObjectName(QStringLiteral("linkField"));
    linkField->setPlaceholderText(linkPlaceholder());
    connect(linkField, &QLineEdit::textEdited, this, [this](const QString& text) {
        this->state.selectedVideo = text;
        showDownloader();
    });
    formatPicker = new QComboBox(card);
    formatPicker->setObjectName(QStringLiteral("formatPicker"));
    formatPicker->setAccessibleName(QStringLiteral("Format"));
    formatPicker->addItems(formats);
    formatPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    formatPicker->setCurrentText(state.audioFormat);
    connect(formatPicker, &QComboBox::currentTextChanged, this,
            [this](const QString& format) { this->state.audioFormat = format; });
    downloadButton = new QPushButton(card);
    downloadButton->setObjectName(QStringLiteral("downloadButton"));
    downloadButton->setIcon(SymbolImages::icon(QStringLiteral("arrow.down.circle"), Qt::black));
    downloadButton->setAutoDefault(false);
    makeProminent(downloadButton);
    connect(downloadButton, &QPushButton::clicked, this, &YouTubeSheet::download);
    linkRow->addWidget(linkField, 1);
    linkRow->addWidget(formatPicker);
    linkRow->addWidget(downloadButton);
    cardColumn->addLayout(linkRow);
    auto* messageRow = new QHBoxLayout;
    messageRow->setSpacing(messageRowSpacing);
    downloadSpinner = new BusySpinner(card);
    downloadMessage = caption({}, Theme::secondaryLabel(), card, true);
    downloadMessage->setObjectName(QStringLiteral("downloadMessage"));
    // A tool's message wraps within the card and shows at most a few lines; a word
    // too long for a line (a path, an address) is cut rather than widen the sheet.
    // The whole message is its tooltip.
    downloadMessage->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    downloadMessage->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    downloadMessage->installEventFilter(this);
    messageRow->addWidget(downloadSpinner);
    messageRow->addWidget(downloadMessage, 1);
    cardColumn->addLayout(messageRow);
    column->addWidget(card);

    // Tools row.
    auto* toolsRow = new QHBoxLayout;
    auto* importButton = new QPushButton(importTitle, this);
    importButton->setObjectName(QStringLiteral("importButton"));
    importButton->setAutoDefault(false);
    connect(importButton, &QPushButton::clicked, this, &YouTubeSheet::importAudio);
    updateSpinner = new BusySpinner(this);
    updateStatus = caption({}, Theme::secondaryLabel(), this, true);
    updateStatus->setObjectName(QStringLiteral("updateStatus"));
    // The script's line can be long ("…, so nothing was installed."): it wraps within
    // its share of the row instead of widening the sheet.
    updateStatus->setFixedWidth(statusWidth);
    updateStatus->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    updateButton = new QPushButton(updateTitle, this);
    updateButton->setObjectName(QStringLiteral("updateButton"));
    updateButton->setToolTip(updateHelp);
    updateButton->setAutoDefault(false);
    connect(updateButton, &QPushButton::clicked, &updates, &YTDLPUpdates::checkNow);
    toolsRow->addWidget(importButton);
    toolsRow->addStretch(1);
    toolsRow->addWidget(updateSpinner);
    toolsRow->addWidget(updateStatus);
    toolsRow->addWidget(updateButton);
    column->addLayout(toolsRow);

    column->addWidget(caption(rightsNotice, Theme::tertiaryLabel(), this, false));

    connect(&downloader, &AudioDownloadModel::workingChanged, this, &YouTubeSheet::showDownloader);
    connect(&downloader, &AudioDownloadModel::messageChanged, this, &YouTubeSheet::showDownloader);
    connect(&updates, &YTDLPUpdates::statusChanged, this, &YouTubeSheet::showUpdates);
    connect(&updates, &YTDLPUpdates::checkingChanged, this, &YouTubeSheet::showUpdates);
    showDownloader();
    showUpdates();

    // The first update of a new page: it loads the search the window still holds.
    webView->apply(state.submittedSearch, state.pauseRequestID);
    resize(sheetIdealWidth, sheetMinimumHeight);
}

YouTubeSheet::~YouTubeSheet() = default;

int YouTubeSheet::messageHeight() const
{
    // Whole lines as the label lays them out, each a rounded-up line spacing.
    const QFontMetricsF metrics(downloadMessage->font());
    return messageLines * int(std::ceil(metrics.lineSpacing()));
}

void YouTubeSheet::fitMessage()
{
    // As tall as the lines the message needs at the label's width, from one to
    // messageLines: the label's own height for a width overstates a selectable
    // text, and the layout's minimum would not follow it, letting the card slide
    // under the web page.
    const QFontMetrics metrics(downloadMessage->font());
    const int width = std::max(downloadMessage->width(), 1);
    const int needed =
        metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap, downloadMessage->text()).height();
    const int line = int(std::ceil(QFontMetricsF(downloadMessage->font()).lineSpacing()));
    const int height = std::clamp(needed, line, messageHeight());
    if (height == downloadMessage->height() && height == downloadMessage->minimumHeight())
        return;
    downloadMessage->setFixedHeight(height);
    // The card's own layout first, so the sheet's minimum takes the new height in.
    downloadMessage->parentWidget()->layout()->activate();
    layout()->activate();
}

bool YouTubeSheet::eventFilter(QObject* watched, QEvent* event)
{
    // The lines a message needs follow the label's width.
    if (watched == downloadMessage && event->type() == QEvent::Resize)
        fitMessage();
    return QDialog::eventFilter(watched, event);
}

void YouTubeSheet::showDownloader()
{
    const bool working = downloader.working();
    downloadButton->setText(downloadTitle(working));
    downloadButton->setEnabled(downloadEnabled(state.selectedVideo, working));
    downloadSpinner->setRunning(working);
    downloadMessage->setText(downloader.message());
    downloadMessage->setToolTip(downloader.message());
    fitMessage();
}

void YouTubeSheet::showUpdates()
{
    updateSpinner->setRunning(updates.checking());
    updateStatus->setText(updates.status());
    updateButton->setEnabled(!updates.checking());
}

void YouTubeSheet::submitSearch()
{
    // Untrimmed: the page trims it and loads only when the address changes.
    state.submittedSearch = state.searchText;
    searchFailure->hide();
    webView->apply(state.submittedSearch, state.pauseRequestID);
}

void YouTubeSheet::download()
{
    if (!downloadEnabled(state.selectedVideo, downloader.working()))
        return;
    ++state.pauseRequestID;
    webView->apply(state.submittedSearch, state.pauseRequestID);
    const std::optional<QString> folder = DownloadsAccess::requestFolder(folders);
    if (!folder) {
        downloader.setMessage(noFolder);
        return;
    }
    YouTubeSheetHost* window = &host;
    downloader.download(state.selectedVideo, state.audioFormat, *folder,
                        [window](const QString& file) { openAsSong(*window, file); });
}

void YouTubeSheet::importAudio()
{
    FileChooser::OpenRequest request;
    request.title = importTitle;
    request.nameFilters = {
        QStringLiteral("Audio files (*.wav *.wave *.aif *.aiff *.aifc *.mp3 *.flac *.ogg *.m4a)")};
    const std::optional<QString> chosen = files.chooseFileToOpen(request);
    if (!chosen)
        return;
    const std::optional<QString> readable = SongName::openable(*chosen);
    if (!readable) {
        host.setSongStatus(importFailed(QFileInfo(*chosen).fileName()));
        return;
    }
    openAsSong(host, *readable);
}

void YouTubeSheet::openAsSong(YouTubeSheetHost& host, const QString& file)
{
    host.captureSession();
    host.openSong(file);
    host.closeYouTubeSheet();
}
