#include "Platform/Qt/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace FileManagerReveal {

namespace {

void openFolders(const QStringList& files, const std::function<void()>& notShown) {
    QStringList folders;
    for (const QString& file : files) {
        const QString folder = QFileInfo(file).absolutePath();
        if (!folders.contains(folder)) folders.append(folder);
    }
    bool shown = true;
    for (const QString& folder : folders) shown = QDesktopServices::openUrl(QUrl::fromLocalFile(folder)) && shown;
    if (!shown && notShown) notShown();
}

}  // namespace

void show(const std::vector<std::string>& paths, std::function<void()> notShown) {
    if (paths.empty()) return;
    QStringList files, uris;
    for (const std::string& path : paths) {
        files.append(QString::fromStdString(path));
        uris.append(QUrl::fromLocalFile(files.back()).toString());
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolders(files, notShown);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QGuiApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [files, notShown](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) openFolders(files, notShown);
        finished->deleteLater();
    });
}

}  // namespace FileManagerReveal
