// What the user reads about a file written through a hidden working file.
#include "platform/ChosenFile.h"

#include <gtest/gtest.h>

namespace
{

TEST(ChosenFile, MessagesNameTheChosenFileInsteadOfTheWorkingOnes)
{
    const QString destination = "/music/take.wav";
    struct Case {
        const char* what;
        QString message;
        QStringList working;
        QString expected;
    };
    const Case cases[] = {
        {"by path",
         "Cannot write /music/.take.wav.a1B2c3.wav.",
         {"/music/.take.wav.a1B2c3.wav"},
         "Cannot write take.wav."},
        {"by name",
         QString::fromUtf8("The file “.take.wav.a1B2c3.wav” couldn’t be saved."),
         {"/music/.take.wav.a1B2c3.wav"},
         QString::fromUtf8("The file “take.wav” couldn’t be saved.")},
        // A working file that never got a name: the message stays as it is.
        {"no name", "Disk full.", {QString(), "/"}, "Disk full."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChosenFile::aboutChosenFile(AppError(c.message), c.working, destination).message(),
                  c.expected);
    }
}

} // namespace
