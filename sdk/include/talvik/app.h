/*
 * talvik/app.h: the binary interface between the Talvik bot framework and an app library.
 *
 * An app is a shared library (a .so on Linux, a .dll on Windows) placed in an app directory
 * next to its manifest.json. The framework loads it, checks talvik_app_abi_version(), calls
 * talvik_app_init() once with a host table, feeds it events with talvik_app_on_event(), and
 * calls talvik_app_shutdown() when the app is unloaded. talvik_app_on_ui_action() is optional:
 * it serves the app's settings page and the capability calls of other apps.
 *
 * Every structured value that crosses this boundary is a Protocol Buffers message of the
 * package talvik.app.v2 (proto3 wire format): the configuration passed to init is an
 * InitConfig, each event is an Event, the requests given to `call` are FfiRequest messages and
 * the answers FfiResponse messages. The .proto lives next to this header in the SDK.
 *
 * This header is plain C and versioned. The host table only ever grows at its end, and every
 * new member comes with a new TALVIK_APP_ABI_VERSION: a host loads an app whose version is
 * from 1 up to its own (an app built against an older table never reads past the members it
 * knows) and refuses one built for a newer host, whose table would be longer than the one it
 * is given.
 *
 * Writing an app:
 *   - Export exactly the entry points below with default visibility (compile the rest with
 *     -fvisibility=hidden; link your protobuf code into the library itself).
 *   - Copy the fields of the host table in talvik_app_init: the table itself lives only
 *     for the duration of that call. ctx and the functions stay valid until
 *     talvik_app_shutdown returns.
 *   - Reply with `call_async` (version 2): it returns at once and the answer comes to a
 *     completion on the app's event thread, so one app keeps thousands of sends in flight
 *     without a lock. The blocking `call` holds the calling thread for as long as QQ takes to
 *     answer (100-700 ms over the internet): an app that replies with it from its event handler
 *     serves at most one message per round trip, or `concurrency` of them with the manifest
 *     field of that name.
 *   - Every response buffer that `call` hands out must be given back with `free`.
 *   - Handlers may run concurrently: events arrive one at a time on the app's own event
 *     thread (on `concurrency` threads when the manifest asks for more than one), but UI
 *     actions and capability calls arrive on other threads. Be re-entrant.
 */
#ifndef TALVIK_APP_H
#define TALVIK_APP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The ABI version this header describes. talvik_app_abi_version() must return it. */
#define TALVIK_APP_ABI_VERSION 2u

/* The framework version that ships this header (InitConfig.framework_version). */
#define TALVIK_FRAMEWORK_VERSION "1.0.4"

#if defined(_WIN32)
#define TALVIK_APP_EXPORT __declspec(dllexport)
#else
#define TALVIK_APP_EXPORT __attribute__((visibility("default")))
#endif

/* ---- The host table --------------------------------------------------------------------- */

/*
 * Sends one encoded FfiRequest (`req`, `req_len` bytes; the bytes stay the app's and may be
 * reused once `call` returns) and receives one encoded FfiResponse through `*resp` and
 * `*resp_len`. The response buffer belongs to the host and is sized exactly to its content;
 * give it back with `free`.
 *
 * Returns 0 whenever a response was produced, including every failure of the request itself
 * (those travel inside the response as FfiError). Returns -1 only when `ctx` is null (or is
 * not a context the host handed out, or an out-parameter is null), and then leaves `*resp` and
 * `*resp_len` untouched.
 *
 * Blocks the calling thread until the request is done, for at most 60 seconds (then the
 * response carries error 1003). May be called from any thread, including from inside
 * talvik_app_on_event and talvik_app_on_ui_action.
 */
typedef int32_t (*talvik_call_fn)(void* ctx, const uint8_t* req, size_t req_len, uint8_t** resp,
                                  size_t* resp_len);

/* Gives back a response buffer of `call`. A null pointer or a zero length is ignored. */
typedef void (*talvik_free_fn)(void* ctx, uint8_t* ptr, size_t len);

/*
 * Writes one line to the framework log and to the app log that the web panel shows.
 * `level` is one of TALVIK_LOG_*; any other value counts as INFO. The message is UTF-8
 * (invalid sequences are replaced); at most 65,536 bytes are read, and the text is cut to
 * 8,192 bytes. Never blocks.
 */
typedef void (*talvik_log_fn)(void* ctx, int32_t level, const uint8_t* msg, size_t msg_len);

/*
 * Version 2. The answer to one `call_async`: `user` is the pointer given to it, `resp` and
 * `resp_len` one encoded FfiResponse. The bytes belong to the host and are valid only until the
 * completion returns: copy what you keep and never pass them to `free`.
 *
 * Runs on the app's event thread, between two event handlers and never during one, so state
 * that only the event handlers and the completions touch needs no lock. With a manifest
 * `concurrency` above 1 it runs on the event thread that started the call (calls started from
 * any other thread complete on the first event thread). Completions of one thread run in the
 * order their answers arrive, which need not be the order of the calls.
 *
 * A completion may call `call_async` (and `call`) again. It must not block for long: events
 * wait behind it.
 */
typedef void (*talvik_completion_fn)(void* user, const uint8_t* resp, size_t resp_len);

/*
 * Version 2. Starts one encoded FfiRequest (`req`, `req_len` bytes; they stay the app's and may
 * be reused once `call_async` returns) and returns without waiting for it. Every request kind of
 * `call` is accepted, with the same checks, limits, message log and audit trail, and the same
 * 60-second bound (then the response carries error 1003).
 *
 * Returns:
 *   0                               accepted: `done` runs exactly once, later, never inside this
 *                                   call. When the app is unloaded (or disabled, reloaded, or
 *                                   the framework stops) every completion still owed runs before
 *                                   talvik_app_shutdown is called, on the thread that then calls
 *                                   it and after the last event handler has returned; an answer
 *                                   QQ has not given yet arrives as error 1003 "应用正在卸载"
 *                                   (the request itself may still reach QQ). So `user` may own
 *                                   memory that the completion frees. No completion ever runs
 *                                   once talvik_app_shutdown has been called.
 *   TALVIK_ERR_TOO_MANY_IN_FLIGHT   the app already has its limit of calls in flight (4,096 by
 *                                   default): nothing was started and `done` never runs. Retry
 *                                   after some completions have run.
 *   -1                              `ctx` names no live context, `done` or the request bytes are
 *                                   null, or the app is being shut down: nothing was started and
 *                                   `done` never runs.
 *
 * May be called from any thread, including from inside talvik_app_on_event, a completion and
 * talvik_app_on_ui_action; not from inside talvik_app_shutdown (it returns -1 there).
 */
typedef int32_t (*talvik_call_async_fn)(void* ctx, const uint8_t* req, size_t req_len,
                                        talvik_completion_fn done, void* user);

/* Passed to talvik_app_init. Copy the fields: the table itself is gone once init returns. */
typedef struct talvik_host_table {
  void* ctx; /* opaque; pass it back on every call */
  talvik_call_fn call;
  talvik_free_fn free;
  talvik_log_fn log;
  /* Version 2. */
  talvik_call_async_fn call_async;
  /* New fields are only ever appended here, each with a new TALVIK_APP_ABI_VERSION. */
} talvik_host_table;

/* Log levels for `log`. */
#define TALVIK_LOG_DEBUG 0
#define TALVIK_LOG_INFO 1
#define TALVIK_LOG_WARN 2
#define TALVIK_LOG_ERROR 3

/* ---- Entry points the app exports -------------------------------------------------------- */

/* Required. Returns TALVIK_APP_ABI_VERSION of the header the app was built with. A host
 * loads an app whose version is from 1 up to its own; any other value and the app is not
 * loaded. */
TALVIK_APP_EXPORT uint32_t talvik_app_abi_version(void);

/*
 * Required. Called once after loading, with the host table and one encoded InitConfig
 * (app_name, data_dir: the app's private folder, framework_version, bot_ids: the bots the
 * app may act for). Returns 0 on success; any other value marks the app failed
 * ("应用初始化失败 rc={code}").
 */
TALVIK_APP_EXPORT int32_t talvik_app_init(const talvik_host_table* host, const uint8_t* config,
                                          size_t config_len);

/*
 * Required. Called for each subscribed event (one encoded Event), one at a time on the app's
 * own event thread. The bytes belong to the host and are valid only during the call.
 */
TALVIK_APP_EXPORT void talvik_app_on_event(const uint8_t* event, size_t event_len);

/* Required. Called once when the app is unloaded. */
TALVIK_APP_EXPORT void talvik_app_shutdown(void);

/*
 * Optional. Serves settings-page actions and capability calls. The request is a UTF-8 JSON
 * object {"action": "...", "data": ...}; actions of other apps' capability calls start with
 * "cap:" (tools: "cap:t_<tool>") and expect a JSON answer
 * {"ok": true, "data": ..., "meter_qty": n} or {"ok": false, "error": "..."}.
 * `out` is a zeroed host buffer of `out_cap` (1,048,576) bytes. Returns the number of bytes
 * written; a negative value is reported as a crash of the handler.
 */
TALVIK_APP_EXPORT int32_t talvik_app_on_ui_action(const uint8_t* req, size_t req_len, uint8_t* out,
                                                  size_t out_cap);

/* ---- Error codes (FfiError.code) ---------------------------------------------------------- */

#define TALVIK_ERR_NOT_BOUND 1001 /* the bot is not bound to this app */
#define TALVIK_ERR_CREDENTIAL                                                                \
  1002                                   /* no access token for the bot: QQ's token endpoint \
                                           failed or refused its AppID/secret; marked        \
                                           retryable */
#define TALVIK_ERR_RETRYABLE 1003        /* timeout or internal failure; retryable */
#define TALVIK_ERR_INVALID_REQUEST 1004  /* the request is malformed or fails a check */
#define TALVIK_ERR_REPLY_CREDENTIAL 1101 /* passive reply credential invalid */
#define TALVIK_ERR_ACTIVE_QUOTA 1102     /* active message quota exhausted */
#define TALVIK_ERR_CAPABILITY 1201       /* capability group not declared in manifest.json */
#define TALVIK_ERR_CAP_CALL 1301         /* capability call failed or bus unavailable */
#define TALVIK_ERR_AI_UNAVAILABLE 1302   /* the framework is not logged in to the platform */
#define TALVIK_ERR_NO_SUCH_TOOL 1303     /* tool not registered */
/* Errors of the QQ API keep QQ's own codes (or HTTP statuses); FfiError.kind is 1 for them. */

/* Returned by call_async (never inside a response): the app has its limit of calls in flight;
 * retry after some completions have run. */
#define TALVIK_ERR_TOO_MANY_IN_FLIGHT 1005

/* ---- Crash codes --------------------------------------------------------------------------
 *
 * A crash inside any entry point marks the app failed; the framework keeps running. The
 * panel and the audit trail show the crash as an exception code. On Linux the host catches
 * the synchronous fault signals and reports them with the Windows exception code of the
 * same fault, so that one app behaves alike on both platforms:
 */
#define TALVIK_CRASH_ACCESS_VIOLATION 0xC0000005u    /* SIGSEGV, SIGBUS */
#define TALVIK_CRASH_ILLEGAL_INSTRUCTION 0xC000001Du /* SIGILL */
#define TALVIK_CRASH_FLT_DIVIDE_BY_ZERO 0xC000008Eu  /* SIGFPE, FPE_FLTDIV */
#define TALVIK_CRASH_FLT_INVALID 0xC0000090u         /* SIGFPE, other floating-point faults */
#define TALVIK_CRASH_INT_DIVIDE_BY_ZERO 0xC0000094u  /* SIGFPE, FPE_INTDIV */
#define TALVIK_CRASH_INT_OVERFLOW 0xC0000095u        /* SIGFPE, FPE_INTOVF */
#define TALVIK_CRASH_ABORT 0xC0000409u               /* SIGABRT: abort(), failed assert */
#define TALVIK_CRASH_CXX_EXCEPTION 0xE06D7363u       /* a C++ exception left an entry point */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TALVIK_APP_H */
