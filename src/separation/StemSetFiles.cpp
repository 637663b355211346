#include "separation/StemSetFiles.h"

#include "cloud/StemCloud.h"
#include "separation/StemLayout.h"

#include <QDir>

namespace StemSetFiles
{

bool allValid(const QString& folder, const QStringList& stemNames, const QString& extension)
{
    const QDir dir(folder);
    for (const QString& name : stemNames) {
        if (!StemCloud::isValidStem(dir.filePath(StemLayout::fileName(name, extension))))
            return false;
    }
    return true;
}

std::optional<QStringList> savedNames(const QString& folder, const QString& extension)
{
    for (const QStringList* names : {&StemLayout::sixNames(), &StemLayout::fourNames()}) {
        if (allValid(folder, *names, extension))
            return *names;
    }
    return std::nullopt;
}

} // namespace StemSetFiles
