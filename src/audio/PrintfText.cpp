#include "audio/PrintfText.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <vector>

QString printfText(const char* format, ...)
{
    // The application takes the user's locale at start-up; numbers in these texts
    // keep the point. uselocale() switches the calling thread only.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    const locale_t previous = uselocale(cLocale);

    va_list arguments;
    va_start(arguments, format);
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::vector<char> text(size_t(length > 0 ? length : 0) + 1);
    if (length > 0)
        std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);

    uselocale(previous);
    return length > 0 ? QString::fromUtf8(text.data(), length) : QString();
}
