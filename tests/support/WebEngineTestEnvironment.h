#pragma once

#include <QString>
#include <QStringList>

namespace fixtures
{

// Prepares Qt WebEngine for a test process, before its first web view: Chromium's
// sandbox off (the tests may run as root, where it cannot start), no GPU, and every
// host name resolved to nothing except `mappedHosts`, which reach `loopbackPort` on
// 127.0.0.1, where any certificate is accepted. So no page of a test ever leaves
// this computer. Only the first call in a process counts; later ones must ask for
// the same mapping.
void prepareWebEngine(const QStringList& mappedHosts = {}, quint16 loopbackPort = 0);

} // namespace fixtures
