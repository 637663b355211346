/*
 * Sets the application's names and theme before the main object is built, then returns the event
 * loop's exit code.
 */
#include "app/QuillmarshApp.h"
#include "views/Theme.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quillmarsh"));
    QApplication::setApplicationName(QStringLiteral("Quillmarsh"));
    Theme::apply(app);

    QuillmarshApp quillmarsh;
    quillmarsh.show();
    return app.exec();
}
