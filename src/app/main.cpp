#include <QApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
    QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
    QTextStream(stdout) << "Quillmarsh: the main window is not built yet. "
                           "The audio engine and separation are exercised by ./test.\n";
    return 0;
}
