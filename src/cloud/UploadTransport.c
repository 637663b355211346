/*
 * Runs HTTP transfers through libcurl, either as one exchange held in memory or as a download that
 * continues a part file. Both take the same path: `beginTransfer` prepares a handle, the options
 * are set on top of `commonOptions`, libcurl drives the callbacks during `curl_easy_perform`, and
 * `endTransfer` releases everything. Each call has its own handle; what calls share is the
 * one-time initialisation and the authority file's path, which has a lock. Results are libcurl
 * codes, with the HTTP status reported separately, so a 404 comes back as CURLE_OK with status
 * 404.
 */
#define _GNU_SOURCE
#include "cloud/UploadTransport.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* The smallest stem file worth asking for: a WAV header alone is 44 bytes. */
enum { smallestStemBytes = 45 };

/* `pthread_once` keeps first transfers on several threads from initialising libcurl together. The
   outcome is stored, so a failed initialisation is not tried again and fails later transfers too. */
static pthread_once_t initFlag = PTHREAD_ONCE_INIT;
static CURLcode initStatus = CURLE_OK;

/* Guards the pointer and the text behind it: without the lock, one thread could free the path
   while another copies it. */
static pthread_mutex_t caFileLock = PTHREAD_MUTEX_INITIALIZER;
static char* caFile = NULL;

static void initialize(void)
{
    initStatus = curl_global_init(CURL_GLOBAL_ALL);
}

static CURLcode initialized(void)
{
    pthread_once(&initFlag, initialize);
    return initStatus;
}

/* Replaces the authority file for later transfers; a null path returns to the system's. The copy
   is made before the lock is taken, so running out of memory leaves the old setting in place.
   Transfers under way have their own copy and are not affected. */
int GVStorageSetCAFile(const char* path)
{
    char* copy = NULL;
    if (path) {
        copy = strdup(path);
        if (!copy)
            return CURLE_OUT_OF_MEMORY;
    }
    pthread_mutex_lock(&caFileLock);
    char* old = caFile;
    caFile = copy;
    pthread_mutex_unlock(&caFileLock);
    free(old);
    return CURLE_OK;
}

/* A copy of the trusted-authority file for one transfer, or null for the system's. */
static char* currentCAFile(void)
{
    pthread_mutex_lock(&caFileLock);
    char* copy = caFile ? strdup(caFile) : NULL;
    pthread_mutex_unlock(&caFileLock);
    return copy;
}

typedef struct {
    GVCancelFunction function;
    void* context;
} CancelCheck;

/* libcurl calls this regularly during a transfer, on the thread that runs it. A result other than
   0 makes it stop with CURLE_ABORTED_BY_CALLBACK; without a cancel function the transfer simply
   runs on. */
static int checkCancel(void* state, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
                       curl_off_t uploaded)
{
    (void)downloadTotal;
    (void)downloaded;
    (void)uploadTotal;
    (void)uploaded;
    const CancelCheck* check = state;
    return check->function && check->function(check->context) ? 1 : 0;
}

/* Null and empty lines are skipped, so callers can leave header slots unused. If all are, the
   result is null, which is a valid empty list; that is why failure has its own flag. */
static struct curl_slist* headerList(const char* const* lines, int count, int* failed)
{
    struct curl_slist* list = NULL;
    *failed = 0;
    for (int i = 0; i < count; ++i) {
        if (!lines[i] || !lines[i][0])
            continue;
        /* A failed append returns null but leaves the old list alive, so the result is kept apart
           until it is known to be good; otherwise the list could not be freed. */
        struct curl_slist* grown = curl_slist_append(list, lines[i]);
        if (!grown) {
            curl_slist_free_all(list);
            *failed = 1;
            return NULL;
        }
        list = grown;
    }
    return list;
}

/* Options every transfer shares: the address, the protocols it may use (the address
   is built by this program, but a typo must never reach another scheme), the time
   limits, no redirects, the trusted authorities, the header lines, the body sink and
   the cancel check. */
typedef struct {
    const char* url;
    /* Null leaves libcurl's default authorities in force. */
    const char* authorities;
    long timeout;
    /* libcurl keeps this pointer and does not copy the list, so it must live until the handle is
       cleaned up. */
    struct curl_slist* headers;
    curl_write_callback receive;
    void* receiveState;
    CancelCheck* cancel;
} CommonOptions;

/* Stops at the first option that is refused and returns its code, so no transfer starts with a
   limit or check missing. */
static CURLcode commonOptions(CURL* handle, const CommonOptions* options)
{
    CURLcode code;
    if ((code = curl_easy_setopt(handle, CURLOPT_URL, options->url)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http")) != CURLE_OK)
        return code;
    /* Keeps libcurl from using signals for its time-outs, which would disturb a program with
       several threads. */
    if ((code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 15L)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_TIMEOUT, options->timeout)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L)) != CURLE_OK)
        return code;
    if (options->authorities &&
        (code = curl_easy_setopt(handle, CURLOPT_CAINFO, options->authorities)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, options->headers)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, options->receive)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_WRITEDATA, options->receiveState)) != CURLE_OK)
        return code;
    /* Progress reports are off by default, and while they are off `checkCancel` is never called. */
    if ((code = curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkCancel)) != CURLE_OK)
        return code;
    return curl_easy_setopt(handle, CURLOPT_XFERINFODATA, options->cancel);
}

/* What every transfer needs before its options: libcurl initialised once, a handle,
   the header list and the trusted authorities. On failure nothing is left to release
   and the result is the code to return. */
typedef struct {
    CURL* handle;
    struct curl_slist* headers;
    char* authorities;
} Transfer;

/* Pairs with `endTransfer`, which is to be called only after this has returned CURLE_OK. */
static CURLcode beginTransfer(Transfer* transfer, const char* const* lines, int count)
{
    memset(transfer, 0, sizeof *transfer);
    const CURLcode init = initialized();
    if (init != CURLE_OK)
        return init;
    transfer->handle = curl_easy_init();
    if (!transfer->handle)
        return CURLE_FAILED_INIT;
    int failed = 0;
    transfer->headers = headerList(lines, count, &failed);
    if (failed) {
        /* The handle is the only thing to release here: `headerList` has freed its own list, and
           the authority path is not copied yet. */
        curl_easy_cleanup(transfer->handle);
        return CURLE_OUT_OF_MEMORY;
    }
    transfer->authorities = currentCAFile();
    return CURLE_OK;
}

static void endTransfer(Transfer* transfer)
{
    /* The handle goes first because it still refers to the header list. */
    curl_easy_cleanup(transfer->handle);
    curl_slist_free_all(transfer->headers);
    free(transfer->authorities);
}

/* ---- one exchange in memory ---- */

typedef struct {
    GVStorageReply* reply;
    /* Bytes allocated for the body, while `reply->length` counts those in use. */
    uint64_t capacity;
    CancelCheck cancel;
} SendState;

/* Collects the body in a growing buffer. Any result other than the number of bytes offered makes
   libcurl end the transfer with CURLE_WRITE_ERROR, which is how the size limit and a failed
   allocation are reported. */
static size_t receiveBody(char* data, size_t size, size_t count, void* state)
{
    SendState* send = state;
    GVStorageReply* reply = send->reply;
    const uint64_t n = (uint64_t)size * count;
    /* Written as a subtraction so that it cannot overflow; `length` never exceeds the limit, so
       the difference is not negative. */
    if (n > GVStorageBodyLimit - reply->length)
        return 0;
    if (reply->length + n > send->capacity) {
        /* Doubling keeps the number of reallocations low. A first block of 20,000 bytes exceeds
           16,384 and gets exactly 20,000; a further 10,000 then raises the capacity to 40,000. */
        uint64_t capacity = send->capacity ? send->capacity * 2 : 16384;
        if (capacity < reply->length + n)
            capacity = reply->length + n;
        if (capacity > GVStorageBodyLimit)
            capacity = GVStorageBodyLimit;
        /* On failure `reply->body` still owns the old buffer, which `GVStorageFree` releases. */
        uint8_t* grown = realloc(reply->body, (size_t)capacity);
        if (!grown)
            return 0;
        reply->body = grown;
        send->capacity = capacity;
    }
    if (n)
        memcpy(reply->body + reply->length, data, (size_t)n);
    reply->length += n;
    return (size_t)n;
}

static CURLcode sendOptions(CURL* handle, const char* method, const char* url, const char* authorities,
                            struct curl_slist* headers, const void* body, uint64_t length, int hasBody,
                            SendState* state)
{
    /* The whole exchange may take 120 seconds. */
    const CommonOptions common = {url, authorities, 120L, headers, receiveBody, state, &state->cancel};
    CURLcode code;
    if ((code = commonOptions(handle, &common)) != CURLE_OK)
        return code;
    if (hasBody) {
        /* With the size given, libcurl does not measure the body as a string, so zero bytes inside
           it do not cut it short. */
        if ((code = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)length)) != CURLE_OK)
            return code;
        /* An empty body still needs a pointer that is not null; with a null one, libcurl would ask
           its read callback for the data. The bytes are not copied, so `body` must stay valid
           until the transfer ends. */
        const void* fields = length ? body : "";
        if ((code = curl_easy_setopt(handle, CURLOPT_POSTFIELDS, fields)) != CURLE_OK)
            return code;
    }
    /* Naming the method alone is not enough for HEAD: libcurl would wait for the body that the
       headers announce. */
    if (strcmp(method, "HEAD") == 0 && (code = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L)) != CURLE_OK)
        return code;
    /* Always, so that a body goes out with the method asked for rather than POST. */
    return curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method);
}

int GVStorageSend(const char* method, const char* url, const char* header1, const char* header2,
                  const char* header3, const char* header4, const void* body, uint64_t length, int hasBody,
                  GVCancelFunction cancel, void* cancelContext, GVStorageReply* reply)
{
    /* The old content is overwritten, not freed, so a reply that is used again must go through
       `GVStorageFree` first. After a failed transfer it may hold part of a body and needs freeing
       as well. */
    memset(reply, 0, sizeof *reply);
    reply->contentLength = -1;
    const char* lines[] = {header1, header2, header3, header4};
    Transfer transfer;
    const CURLcode begun = beginTransfer(&transfer, lines, 4);
    if (begun != CURLE_OK)
        return begun;
    CURL* handle = transfer.handle;
    SendState state = {reply, 0, {cancel, cancelContext}};
    CURLcode code = sendOptions(handle, method, url, transfer.authorities, transfer.headers, body, length,
                                hasBody, &state);
    if (code == CURLE_OK) {
        code = curl_easy_perform(handle);
        /* Read even when the transfer failed, so the caller can see whether an answer had arrived;
           0 means none had. */
        long status = 0;
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            reply->status = status;
        /* libcurl also reports -1 when the server did not announce a length. */
        curl_off_t announced = -1;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK)
            reply->contentLength = announced;
        /* The value belongs to the handle, so it is copied before `endTransfer`. A tag too long
           for the field is left out rather than cut, as a shortened tag would match nothing. */
        struct curl_header* tag = NULL;
        if (curl_easy_header(handle, "ETag", 0, CURLH_HEADER, -1, &tag) == CURLHE_OK && tag->value &&
            strlen(tag->value) < sizeof reply->etag)
            strcpy(reply->etag, tag->value);
    }
    endTransfer(&transfer);
    return code;
}

void GVStorageFree(GVStorageReply* reply)
{
    free(reply->body);
    /* Clearing the pointer makes a second call harmless. */
    memset(reply, 0, sizeof *reply);
}

const char* GVStorageError(int code)
{
    /* The text belongs to libcurl and must not be freed. */
    return curl_easy_strerror((CURLcode)code);
}

/* ---- resumable download into a part file ---- */

int GVOpenMP3Part(const char* path, int64_t expected)
{
    /* O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
       open from hanging on a special file such as a pipe before the type check below rejects it.
       The file may be created here, but its content is not cut until the lock is held. */
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat info;
    /* A directory or a file shared through a second link must never be written. */
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
        goto fail;
    /* Another window or process already downloads this stem: fail rather than wait. */
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        goto fail;
    /* Longer than the file can be, so it is no prefix of it. */
    if (info.st_size > expected && ftruncate(fd, 0) != 0)
        goto fail;
    /* The caller now owns the descriptor, and with it the lock, which lasts until it is closed. */
    return fd;
fail:
    close(fd);
    return -1;
}

typedef struct {
    CURL* handle;
    int fd;
    /* Set once the first block of an accepted body has fixed the write position. */
    int started;
    /* The file's size before this transfer, which is where the requested range starts. */
    int64_t partSize;
    int64_t expected;
    /* Where the next byte goes; it must equal `expected` at the end of a successful download. */
    int64_t position;
    int64_t rangeStart;
    int64_t rangeEnd;
    int64_t rangeTotal;
} DownloadState;

/* libcurl passes one header line at a time, without a terminating zero. The range found here is
   what `writeStemBody` checks before it writes its first byte. */
static size_t readStemHeader(char* line, size_t size, size_t count, void* state)
{
    DownloadState* download = state;
    const size_t n = size * count;
    if (n < 5)
        return n;
    if (strncasecmp(line, "HTTP/", 5) == 0) {
        /* Every response, an interim one included, starts with an unknown range. */
        download->rangeStart = download->rangeEnd = download->rangeTotal = -1;
        return n;
    }
    static const char name[] = "Content-Range:";
    const size_t nameLength = sizeof name - 1;
    /* Lines of 160 bytes or more are ignored, so that the copy has room for the terminating zero
       `sscanf` needs. */
    if (n >= nameLength && n < 160 && strncasecmp(line, name, nameLength) == 0) {
        char copy[160];
        memcpy(copy, line, n);
        copy[n] = 0;
        long long start = -1, end = -1, total = -1;
        /* "Content-Range: bytes 1000-4999/5000" gives 1000, 4999 and 5000. An unknown total,
           written "*", yields two numbers and is refused. */
        if (sscanf(copy + nameLength, " bytes %lld-%lld/%lld", &start, &end, &total) == 3) {
            download->rangeStart = start;
            download->rangeEnd = end;
            download->rangeTotal = total;
        } else {
            /* This one field is enough to spoil the range, because `partSize` is never negative. */
            download->rangeStart = -1;
        }
    }
    return n;
}

static size_t writeStemBody(char* data, size_t size, size_t count, void* state)
{
    DownloadState* download = state;
    const size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(download->handle, CURLINFO_RESPONSE_CODE, &status);
    /* The body of an error answer is accepted but dropped: the file stays as it was, and the
       transfer ends normally so that the caller gets the status. */
    if (status != 200 && status != 206)
        return n;
    if (!download->started) {
        int64_t offset;
        if (status == 206) {
            /* The range must continue the file exactly and reach its end. With 1,000 of 5,000
               bytes present, only 1000-4999/5000 passes; anything else would leave a gap, an
               overlap or a file of another size. */
            if (download->rangeStart != download->partSize || download->rangeEnd + 1 != download->expected ||
                download->rangeTotal != download->expected)
                return 0;
            offset = download->partSize;
        } else {
            /* The whole file came instead of the rest of it. */
            if (ftruncate(download->fd, 0) != 0)
                return 0;
            offset = 0;
        }
        download->position = offset;
        if (lseek(download->fd, offset, SEEK_SET) != offset)
            return 0;
        download->started = 1;
    }
    /* A block that would go beyond the expected size is refused whole, before any of it is
       written. */
    if (n == 0 || (int64_t)n > download->expected - download->position)
        return 0;
    size_t written = 0;
    /* A write may take fewer bytes than asked. What was written before a failure stays in the
       file, and the next attempt resumes behind it. */
    while (written < n) {
        const ssize_t step = write(download->fd, data + written, n - written);
        if (step < 0 && errno == EINTR)
            continue;
        if (step <= 0)
            return 0;
        written += (size_t)step;
        download->position += step;
    }
    return n;
}

static CURLcode downloadOptions(CURL* handle, const char* url, const char* authorities,
                                struct curl_slist* headers, int64_t lowSpeedLimit, int64_t lowSpeedTime,
                                DownloadState* state, CancelCheck* cancel, char* range)
{
    /* 1,800 seconds bound the whole download; the low-speed pair below catches a stalled one much
       earlier. */
    const CommonOptions common = {url, authorities, 1800L, headers, writeStemBody, state, cancel};
    CURLcode code;
    if ((code = commonOptions(handle, &common)) != CURLE_OK)
        return code;
    /* Fails with 28 when the speed stays below the limit for that many seconds. */
    if ((code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, (long)lowSpeedLimit)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, (long)lowSpeedTime)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, readStemHeader)) != CURLE_OK)
        return code;
    if ((code = curl_easy_setopt(handle, CURLOPT_HEADERDATA, state)) != CURLE_OK)
        return code;
    /* An empty part file asks for the whole stem without a range. With 1,000 bytes present the
       range is "1000-", from there to the end. */
    if (state->partSize > 0) {
        snprintf(range, 64, "%lld-", (long long)state->partSize);
        if ((code = curl_easy_setopt(handle, CURLOPT_RANGE, range)) != CURLE_OK)
            return code;
    }
    return CURLE_OK;
}

static int transferInto(int fd, int64_t partSize, const char* url, const char* const* lines, int64_t expected,
                        int64_t lowSpeedLimit, int64_t lowSpeedTime, GVCancelFunction cancel,
                        void* cancelContext, int64_t* status)
{
    Transfer transfer;
    const CURLcode begun = beginTransfer(&transfer, lines, 3);
    if (begun != CURLE_OK)
        return begun;
    CURL* handle = transfer.handle;
    /* Starts with nothing accepted and the range unknown, so a 206 without a Content-Range line is
       refused. */
    DownloadState state = {handle, fd, 0, partSize, expected, 0, -1, -1, -1};
    CancelCheck check = {cancel, cancelContext};
    char range[64];
    CURLcode code = downloadOptions(handle, url, transfer.authorities, transfer.headers, lowSpeedLimit,
                                    lowSpeedTime, &state, &check, range);
    if (code == CURLE_OK) {
        code = curl_easy_perform(handle);
        long answer = 0;
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer) == CURLE_OK)
            *status = answer;
        /* libcurl can be content with a body that is too short for us, for instance an empty one,
           for which `writeStemBody` is never called. Such an answer counts as a partial file. */
        if (code == CURLE_OK && (answer == 200 || answer == 206) && state.position != expected)
            code = CURLE_PARTIAL_FILE;
    }
    endTransfer(&transfer);
    return code;
}

int GVDownloadMP3Attempt(const char* url, const char* header1, const char* header2, const char* header3,
                         const char* path, int64_t expected, int64_t lowSpeedLimit, int64_t lowSpeedTime,
                         GVCancelFunction cancel, void* cancelContext, int64_t* status)
{
    *status = 0;
    if (expected < smallestStemBytes)
        return CURLE_BAD_FUNCTION_ARGUMENT;
    /* Any failure to open, including a lock held elsewhere, reaches the caller as a write error
       with status 0. */
    const int fd = GVOpenMP3Part(path, expected);
    if (fd < 0)
        return CURLE_WRITE_ERROR;
    int code;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        code = CURLE_WRITE_ERROR;
    } else if (info.st_size == expected) {
        /* Complete already; checking its content is the caller's task. */
        *status = 200;
        code = CURLE_OK;
    } else {
        const char* lines[] = {header1, header2, header3};
        /* The size is below `expected` here: an equal one was handled above, and `GVOpenMP3Part`
           has emptied a longer file. */
        code = transferInto(fd, info.st_size, url, lines, expected, lowSpeedLimit, lowSpeedTime, cancel,
                            cancelContext, status);
    }
    /* Closing releases the lock; a failed close may have lost written bytes. */
    if (close(fd) != 0 && code == CURLE_OK)
        code = CURLE_WRITE_ERROR;
    return code;
}

int GVDownloadActiveMP3(const char* url, const char* header1, const char* header2, const char* header3,
                        const char* path, int64_t expected, GVCancelFunction cancel, void* cancelContext,
                        int64_t* status)
{
    /* Gives up when less than one byte per second arrives for 15 seconds. */
    return GVDownloadMP3Attempt(url, header1, header2, header3, path, expected, 1, 15, cancel, cancelContext,
                                status);
}

int GVDownloadMP3(const char* url, const char* header1, const char* header2, const char* header3,
                  const char* path, int64_t expected, GVCancelFunction cancel, void* cancelContext,
                  int64_t* status)
{
    /* The same download with more patience: a stall may last 60 seconds. */
    return GVDownloadMP3Attempt(url, header1, header2, header3, path, expected, 1, 60, cancel, cancelContext,
                                status);
}
