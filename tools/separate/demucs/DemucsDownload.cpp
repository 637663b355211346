/*
 * Downloads a file over HTTPS into a hidden partial file, checks its SHA-256 and renames it into
 * place. downloadDemucsFile owns the partial file and the decision to keep, restart or delete it,
 * while fetch makes the requests and turns libcurl's results into an outcome or a failure text.
 * During a request, libcurl calls receive to append data and report to pass on progress and notice
 * a stop; both share one Transfer. The file must be synced and closed before it is hashed and
 * renamed. Environment settings are taken up only for a loopback address.
 */
#include "DemucsDownload.h"

#include "DemucsModelFolder.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Five redirects are followed; a sixth ends the download.
constexpr int maxRedirects = 5;

// Being noreturn, it lets the switch cases in fetch end with a call to it without falling into the
// next case.
[[noreturn]] void fail(const std::string& why)
{
    throw DemucsDownloadFailure(why);
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// The host of an https address, or empty when the address is not https.
std::string httpsHost(const std::string& address)
{
    // libcurl's own parser is used, so the host compared here is the one the transfer would
    // connect to.
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK)
        return {};
    // Both start as null because the second call may not run, and curl_free accepts null. The
    // result is copied out before they are freed.
    char* scheme = nullptr;
    char* host = nullptr;
    std::string result;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && std::strcmp(scheme, "https") == 0)
        result = host;
    curl_free(scheme);
    curl_free(host);
    return result;
}

bool isLoopback(const std::string& host)
{
    // IPv6 hosts come out of the URL parser with their brackets, hence "[::1]".
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Makes each level in turn: for "/home/u" the first search finds the slash at 5 and makes "/home",
// the next finds none and makes the whole path. The search starts past the leading slash, so the
// root is not attempted. A folder that already exists counts as made.
void makeFolders(const std::string& folder)
{
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = folder.find('/', slash + 1);
        const std::string part = folder.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            fail("the model folder " + folder + " cannot be made (" + std::strerror(errno) + ")");
    }
}

// Gives 0 when the file cannot be examined, so a missing file and an empty one look the same to
// the callers.
int64_t fileSize(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
}

// State for one request, handed to both callbacks as a void pointer. `existing` is what the
// partial file held before the request and `written` what this request added; `tooLarge` and
// `writeError` carry the reason for a refused write back to fetch.
struct Transfer {
    CURL* curl = nullptr;
    int fd = -1;
    int64_t existing = 0;
    int64_t written = 0;
    int64_t maxBytes = 0;
    int writeError = 0;
    bool tooLarge = false;
    const std::function<void(double)>* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
};

// Returning fewer bytes than were offered makes libcurl stop with CURLE_WRITE_ERROR, so the cause
// is recorded in the Transfer first.
size_t receive(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    long code = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200 && code != 206)
        return bytes; // an error page or a redirect's body: not the file
    // Counts resumed bytes too: with a limit of 512 MiB and 500 MiB already held, a request may
    // add 12 MiB. This also covers a server that announces no size.
    if (transfer.existing + transfer.written + int64_t(bytes) > transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    // write() may take part of the data or be interrupted by a signal, so it repeats until the
    // whole block is in the file.
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = ::write(transfer.fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk.
            transfer.writeError = n < 0 ? errno : ENOSPC;
            return 0;
        }
        done += size_t(n);
    }
    transfer.written += int64_t(bytes);
    return bytes;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK. libcurl calls this about
// once a second even when no data moves, so a stop is noticed during a stall as well.
int report(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<Transfer*>(user);
    if (transfer.stop->load())
        return 1;
    // libcurl counts the current request alone, so the resumed bytes are added to both sides: 30
    // held, 20 of 70 received gives 50/100. `total` is 0 while the size is unknown, and then
    // nothing is reported.
    if (total > 0 && *transfer.progress)
        (*transfer.progress)(double(transfer.existing + now) / double(transfer.existing + total));
    return 0;
}

// StartAgain means the server would not continue from `existing`; the caller decides what to do
// with the partial file.
enum class Outcome { Complete, StartAgain };

// One request for the file from `existing` bytes on, redirects within the host
// followed. Appends to `fd`.
Outcome fetch(const DemucsDownloadSettings& settings, std::string address, int fd, int64_t existing,
              const std::function<void(double)>& progress, const std::atomic<bool>& stop)
{
    // Taken from the first address and kept through the loop, so a chain of redirects is compared
    // with the starting host and not with the previous hop.
    const std::string host = httpsHost(address);
    for (int redirects = 0;; ++redirects) {
        // A fresh handle per request, so no option or state of the redirecting response carries
        // over.
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl)
            fail("the download could not start");
        Transfer transfer;
        transfer.curl = curl.get();
        transfer.fd = fd;
        transfer.existing = existing;
        transfer.maxBytes = settings.maxBytes;
        transfer.progress = &progress;
        transfer.stop = &stop;
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_URL, address.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
        // Redirects are handled by the loop below, because the target's host has to be checked
        // before anything is sent there.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 requires the certificate's name to match the host, in addition to the chain check
        // above.
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.authorityFile.empty())
            curl_easy_setopt(c, CURLOPT_CAINFO, settings.authorityFile.c_str());
        // Keeps libcurl from using signals for its timeouts, which is needed when transfers run in
        // a program with several threads.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, "Quillmarsh");
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, settings.stallSeconds);
        // Together with the next option: an average below 1 byte per second for stallSeconds ends
        // the transfer as timed out.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
        // Lets libcurl refuse an announced size before any body arrives; receive still counts what
        // really comes.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(settings.maxBytes));
        // Asks for the bytes from this offset on. The file is open for appending, so they land
        // right after those already held.
        if (existing > 0)
            curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, curl_off_t(existing));
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, report);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

        const CURLcode result = curl_easy_perform(c);
        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        // These are failures of the transfer itself. An HTTP error status still gives CURLE_OK,
        // since CURLOPT_FAILONERROR is not set, and is handled after the switch.
        switch (result) {
        case CURLE_OK:
            break;
        case CURLE_RANGE_ERROR:
            return Outcome::StartAgain; // the server cannot resume: from the start
        case CURLE_ABORTED_BY_CALLBACK:
            fail("the download was stopped");
        case CURLE_WRITE_ERROR:
            // tooLarge is tested first because in that case writeError is still 0.
            if (transfer.tooLarge)
                fail("the server sent more than a model file holds");
            if (transfer.writeError == ENOSPC || transfer.writeError == EDQUOT)
                fail("the disk is full");
            fail(std::string("the model file could not be written (") + std::strerror(transfer.writeError) +
                 ")");
        case CURLE_FILESIZE_EXCEEDED:
            fail("the server sent more than a model file holds");
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            fail("no network connection");
        case CURLE_COULDNT_CONNECT:
            fail("the download server could not be reached");
        case CURLE_OPERATION_TIMEDOUT:
            fail("the download stalled");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
            fail("the download server’s identity could not be verified");
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            fail("the connection was cut off");
        default:
            fail(std::string("the download failed (") + curl_easy_strerror(result) + ")");
        }
        if (code == 200 || code == 206)
            return Outcome::Complete;
        // 416 says the requested range lies outside the file. That also happens when the partial
        // file is already complete, which the caller checks by hash.
        if (code == 416)
            return Outcome::StartAgain; // what we hold is not a start of the file
        if (code >= 300 && code < 400) {
            char* location = nullptr;
            // libcurl gives the target as an absolute address and owns the string, so it is copied
            // before the handle goes. It is null when the response names no target.
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
            const std::string next = location ? location : "";
            // httpsHost gives an empty string for a plain http target, so a step down from https
            // does not match either.
            if (next.empty() || httpsHost(next) != host)
                fail("the download was sent on to another server");
            // `redirects` is 0 for the first response, so this is reached with 5 on the sixth
            // redirect.
            if (redirects >= maxRedirects)
                fail("the download server redirects without end");
            address = next;
            continue;
        }
        if (code == 404)
            fail("the download server does not have the model file");
        fail("the download server refused it (HTTP " + std::to_string(code) + ")");
    }
}

} // namespace

DemucsDownloadSettings demucsDownloadSettings()
{
    DemucsDownloadSettings settings;
    settings.baseAddress = std::string(releasedDemucsAddress);
    const char* address = std::getenv("QM_DEMUCS_DOWNLOAD_ADDRESS");
    // Returns the published settings before the other variables are read, so those have no effect
    // without a loopback address.
    if (!address || !*address || !isLoopback(httpsHost(address)))
        return settings;
    settings.baseAddress = address;
    // File names are appended directly to the address, so it has to end in a slash.
    if (settings.baseAddress.back() != '/')
        settings.baseAddress += '/';
    if (const char* authority = std::getenv("QM_DEMUCS_DOWNLOAD_AUTHORITY"))
        settings.authorityFile = authority;
    // Text that is not a number parses as 0 and becomes 1. The minimum matters because libcurl
    // takes 0 as its default connect timeout and as no low-speed limit at all.
    if (const char* stall = std::getenv("QM_DEMUCS_DOWNLOAD_STALL_SECONDS"))
        settings.stallSeconds = std::max(1L, std::strtol(stall, nullptr, 10));
    if (const char* model = std::getenv("QM_DEMUCS_DOWNLOAD_MODEL"))
        settings.releasedFileOverride = model;
    return settings;
}

void downloadDemucsFile(const DemucsDownloadSettings& settings, const std::string& folder,
                        const std::string& fileName, const std::function<void(double)>& progress,
                        const std::atomic<bool>& stop)
{
    // Global setup runs once per process even when several threads start downloads together.
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::string checksum = demucsFileChecksum(fileName);
    // The comparisons below cover only as many characters as this checksum has, so an empty one
    // would match any file.
    if (checksum.size() < 8)
        fail("the model file " + fileName + " carries no checksum to check it by");
    makeFolders(folder);
    // In the same folder as the final file, so the rename stays within one file system and is
    // atomic.
    const std::string partial = folder + "/." + fileName + ".part";
    const std::string final = folder + "/" + fileName;
    // Removes the partial file and throws. Callers close the descriptor first, and `why` is built
    // before unlink can change errno.
    const auto discard = [&](const std::string& why) {
        ::unlink(partial.c_str());
        fail(why);
    };

    // Runs at most twice: a first StartAgain deletes the partial file and tries from zero, a
    // second one gives up.
    for (int attempt = 0;; ++attempt) {
        // Opens what an earlier download left behind or creates an empty file; O_APPEND puts new
        // bytes at the end.
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            fail("the model file could not be written (" + std::string(std::strerror(errno)) + ")");
        const int64_t existing = fileSize(partial);
        if (existing > settings.maxBytes) {
            ::close(fd);
            discard("the server sent more than a model file holds");
        }
        Outcome outcome = Outcome::Complete;
        try {
            outcome = fetch(settings, settings.baseAddress + fileName, fd, existing, progress, stop);
        } catch (const DemucsDownloadFailure& failure) {
            ::close(fd);
            // The decision rests on the wording of the messages thrown in receive's error cases in
            // fetch, so those texts and these must change together. For other failures a partial
            // file with content is kept for resuming, and the original exception goes on.
            const std::string why = failure.what();
            // Nothing right can come of what these leave behind.
            if (why == "the disk is full" || why.find("more than a model file") != std::string::npos ||
                fileSize(partial) == 0)
                discard(why);
            throw;
        }
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file. errno is saved because close may overwrite it.
        const bool synced = ::fsync(fd) == 0;
        const int syncError = errno;
        ::close(fd);
        if (!synced)
            discard(syncError == ENOSPC ? "the disk is full"
                                        : "the model file could not be written (" +
                                              std::string(std::strerror(syncError)) + ")");
        if (outcome == Outcome::StartAgain) {
            // A partial file the server will not continue may still be the whole file.
            if (existing > 0 && sha256OfFile(partial).compare(0, checksum.size(), checksum) == 0)
                break;
            if (attempt > 0)
                discard("the download server cannot send the model file whole");
            ::unlink(partial.c_str());
            continue;
        }
        break;
    }
    // Covers a fresh, a resumed and an already complete file alike; nothing gets the final name
    // without passing here.
    if (sha256OfFile(partial).compare(0, checksum.size(), checksum) != 0)
        discard("the downloaded model file was damaged (its checksum does not match)");
    if (::rename(partial.c_str(), final.c_str()) != 0)
        discard("the model file could not be put in place (" + std::string(std::strerror(errno)) + ")");
    // Syncing the folder makes the new name itself survive a crash. The file is already in place,
    // so a failure here is ignored.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    // The transfer may have reported nothing, for example when its size was unknown, so completion
    // is announced here.
    if (progress)
        progress(1.0);
}
