#ifndef QM_CLOUD_UPLOAD_TRANSPORT_H
#define QM_CLOUD_UPLOAD_TRANSPORT_H

/*
 * The blocking transfer layer of the cloud storage client, on libcurl: one HTTP
 * exchange collected in memory (GVStorageSend), and a resumable download into a
 * locked part file (GVDownloadActiveMP3 and its twins).
 *
 * Every function runs to completion on the calling thread, so callers run them on
 * background threads; several may run at once on different threads. Results are
 * libcurl result codes (0 = success); GVStorageError turns one into text.
 *
 * Strings are zero-terminated UTF-8. Header lines are complete lines ("Name: value");
 * a null or empty line stands for none and is skipped. Redirects are never followed
 * and TLS peers are always verified.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reply of one GVStorageSend exchange. */
typedef struct GVStorageReply {
    int64_t status;        /* HTTP status of the last response; 0 when none arrived */
    int64_t contentLength; /* the announced length (HEAD included); -1 when unknown */
    uint8_t* body;         /* received body bytes, owned by the record; not zero-terminated */
    uint64_t length;       /* bytes in body, at most GVStorageBodyLimit */
    char etag[257];        /* the last response's ETag header value as sent, zero-terminated;
                              empty when there was none or it was longer than 256 bytes */
} GVStorageReply;

/* The largest reply body GVStorageSend keeps: 8 MiB. */
#define GVStorageBodyLimit 8388608

/*
 * Asked repeatedly on the transferring thread while a transfer runs (also while it
 * waits for the network); a nonzero answer stops the transfer with 42
 * (CURLE_ABORTED_BY_CALLBACK). `context` is the pointer given beside the function.
 * A null function never stops a transfer.
 */
typedef int (*GVCancelFunction)(void* context);

/*
 * One HTTP request: `method` as given ("HEAD" sends no body and reads no body), up to
 * four header lines, and when `hasBody` is nonzero the `length` bytes at `body` (an
 * empty body when `length` is 0), sent from the caller's memory. Connect time-out
 * 15 s, whole request 120 s. The status is not judged: a 404 returns 0 with the
 * status in the reply. A body beyond 8 MiB fails with 23 and keeps what came before
 * the refused chunk. `reply` is overwritten and must be passed to GVStorageFree
 * afterwards, whatever the result.
 */
int GVStorageSend(const char* method, const char* url, const char* header1, const char* header2,
                  const char* header3, const char* header4, const void* body, uint64_t length, int hasBody,
                  GVCancelFunction cancel, void* cancelContext, GVStorageReply* reply);

/* Releases the body and sets every field to 0. Harmless on a cleared record. */
void GVStorageFree(GVStorageReply* reply);

/* libcurl's description of `code`; a static string, never to be freed. */
const char* GVStorageError(int code);

/*
 * Opens or creates (0600) the part file at `path` without following a link in its last
 * component, checks that it is a regular file with one link, takes an exclusive
 * lock without waiting, and empties it when it is longer than `expected` bytes.
 * Returns the descriptor (read-write, offset 0; the lock lasts until it is closed),
 * or -1 on any failure, another holder of the lock included.
 */
int GVOpenMP3Part(const char* path, int64_t expected);

/*
 * One download attempt of the file at `url` into the part file at `path`, resuming
 * from the part's current size with a range request and accepting the answer only
 * when it ends the file at exactly `expected` bytes. `*status` receives the HTTP
 * status (200 without any request when the part is already complete). Results: 0 when
 * the part holds `expected` bytes, or when the server answered with another status
 * than 200/206 (the part is unchanged); 18 when the answer ended short; 23 for
 * part-file failures, a range that does not continue the part, or a body longer than
 * expected; 43 when `expected` is below 45; 42 on cancel; 28 on the speed or total
 * (1,800 s) limit; libcurl's codes otherwise.
 *
 * GVDownloadActiveMP3 stops when fewer than 1 byte per second arrive for 15 s,
 * GVDownloadMP3 after 60 s; GVDownloadMP3Attempt takes the limit (bytes per second)
 * and time (seconds) itself.
 */
int GVDownloadActiveMP3(const char* url, const char* header1, const char* header2, const char* header3,
                        const char* path, int64_t expected, GVCancelFunction cancel, void* cancelContext,
                        int64_t* status);
int GVDownloadMP3(const char* url, const char* header1, const char* header2, const char* header3,
                  const char* path, int64_t expected, GVCancelFunction cancel, void* cancelContext,
                  int64_t* status);
int GVDownloadMP3Attempt(const char* url, const char* header1, const char* header2, const char* header3,
                         const char* path, int64_t expected, int64_t lowSpeedLimit, int64_t lowSpeedTime,
                         GVCancelFunction cancel, void* cancelContext, int64_t* status);

/*
 * Trusts the certificate authorities in the PEM file at `path` instead of the
 * system's for every later transfer; null restores the system's. Peers are verified
 * either way. Meant for tests with a throwaway authority. Returns 0, or 27 when the
 * path could not be kept.
 */
int GVStorageSetCAFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif
