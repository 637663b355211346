#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// Fetches a released Demucs checkpoint into the model folder.
//
// HTTPS only, with the server's certificate checked; a redirect is followed only
// to the same host. The file grows as the hidden ".<name>.part" in the folder and
// gets its name only once complete and its SHA-256 matches the start its name
// carries (the rename is atomic), so a checkpoint in the folder is always whole.
// A partial file that a cut connection or a stop leaves behind is resumed by the
// next download (or started again when the server cannot resume it); a partial
// file that cannot be right (wrong checksum, disk full, too large) is removed.

struct DemucsDownloadSettings {
    // The released files' location, ending in "/".
    std::string baseAddress;
    // A certificate authority file to trust instead of the system's; empty = the system's.
    std::string authorityFile;
    // A transfer that moves no byte for this long is given up.
    long stallSeconds = 60;
    // No checkpoint is larger than this.
    int64_t maxBytes = int64_t(512) << 20;
    // For tests: one file name ("SIG-SUM.th") that stands for every released list
    // (findDemucsModel); empty = the real lists.
    std::string releasedFileOverride;
};

// The published location and limits. For tests only, QM_DEMUCS_DOWNLOAD_ADDRESS,
// QM_DEMUCS_DOWNLOAD_AUTHORITY, QM_DEMUCS_DOWNLOAD_STALL_SECONDS and
// QM_DEMUCS_DOWNLOAD_MODEL replace the location, certificate authority, stall limit
// and released file, and only when the location they give is on this computer's
// loopback (https://127.0.0.1:PORT/... or localhost): they can never send the
// engine to another server.
DemucsDownloadSettings demucsDownloadSettings();

// Why a download failed, in words for the status line ("no network connection").
class DemucsDownloadFailure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Downloads `fileName` ("SIG-SUM.th") into `folder` (created if needed). `progress`
// gets the fraction of this file received, 0 to 1, at most a few times a second.
// Returns when the file is in place and verified; throws DemucsDownloadFailure
// otherwise, also when `stop` becomes true (within about a second).
void downloadDemucsFile(const DemucsDownloadSettings& settings, const std::string& folder,
                        const std::string& fileName, const std::function<void(double)>& progress,
                        const std::atomic<bool>& stop);
