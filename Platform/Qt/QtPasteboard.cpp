#include "Platform/Qt/QtPasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QString>

std::shared_ptr<QtPasteboard> QtPasteboard::create() { return std::shared_ptr<QtPasteboard>(new QtPasteboard()); }

QtPasteboard::QtPasteboard() : context_(std::make_unique<QObject>()) {
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, context_.get(), [this] { changed(); });
}

QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::changed() {
    ++changeCount_;
    if (handler_) {
        auto handler = handler_;  // the handler may replace itself
        handler();
    }
}

std::vector<std::string> QtPasteboard::types() const {
    std::vector<std::string> out;
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime) return out;
    for (const QString& format : mime->formats()) out.push_back(format.toStdString());
    return out;
}

std::optional<std::string> QtPasteboard::string() const {
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!mime || !mime->hasText()) return std::nullopt;
    const QByteArray utf8 = mime->text().toUtf8();
    return std::string(utf8.constData(), size_t(utf8.size()));
}

bool QtPasteboard::write(const PasteboardItem& item) {
    if (item.text && !isUTF8(*item.text)) return false;
    for (const auto& [type, bytes] : item.data) {
        if (type.empty()) return false;
    }
    auto* mime = new QMimeData();  // the clipboard takes ownership
    if (item.text) mime->setText(QString::fromUtf8(item.text->data(), qsizetype(item.text->size())));
    for (const auto& [type, bytes] : item.data) {
        mime->setData(QString::fromStdString(type),
                      QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }
    // Qt reports our own change through dataChanged, which moves the count.
    const int64_t before = changeCount_;
    QGuiApplication::clipboard()->setMimeData(mime, QClipboard::Clipboard);
    if (changeCount_ == before) changed();
    return true;
}
