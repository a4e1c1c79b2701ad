/* The C interface between App and the application that hosts it. */
#ifndef TAVO_UI_SHELL_APP_ABI_H
#define TAVO_UI_SHELL_APP_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVO_APP_ABI_VERSION 1u

enum {
  TAVO_APP_OK = 0,
  TAVO_APP_NOT_RUNNING = 1, /* App is not started or its shutdown has begun */
  TAVO_APP_BAD_ARGUMENT = 2,
  TAVO_APP_FAILED = 3
};

/* Called exactly once per message with the reply bytes (a method-call envelope); data may be
   NULL with len 0 for "no reply". May be called from any thread. */
typedef void (*tavo_reply_fn)(void* reply_ctx, const uint8_t* data, size_t len);

/* The host's send function: bytes of a method call on a named channel ("method.main").
   Returns TAVO_APP_OK when the host took the message (reply then follows exactly once). */
typedef int (*tavo_host_send_fn)(void* host_ctx, const char* channel, const uint8_t* data,
                                  size_t len, tavo_reply_fn reply, void* reply_ctx);

typedef struct TavoHostApi {
  uint32_t abi_version; /* TAVO_APP_ABI_VERSION */
  uint32_t reserved;
  void* host_ctx;
  tavo_host_send_fn send;
} TavoHostApi;

typedef struct TavoAppOptions {
  const char* initial_location; /* NULL: "/splash" */
  const char* layout;           /* "desktop" (default), "mobile" or "tv" */
  const char* screenshot_path;  /* NULL: none; else a PNG of the page once it is shown */
  int32_t exit_after_screenshot;
  int32_t screenshot_delay_ms;  /* 0: 400 ms after the page is shown */
  const char* object_tree_path; /* NULL: none; else a JSON list of the named objects of the
                                   page (objectName, page, text) written with the screenshot */
  const char* core_path;        /* NULL: libtavo_ffi.so beside App; else an absolute path */
  const char* steps_path;       /* NULL: none; else a test drive script (test builds) */
} TavoAppOptions;

/* Runs App on the calling thread until it quits; returns the exit code. Once per process. */
int tavo_app_main(const TavoHostApi* host, const TavoAppOptions* options, int argc, char** argv);

/* The message handler: a host call into App on a channel. Thread-safe; the work runs on
   App's event loop and reply is called once. After shutdown began it returns
   TAVO_APP_NOT_RUNNING and never calls reply. */
int tavo_app_handle_message(const char* channel, const uint8_t* data, size_t len,
                            tavo_reply_fn reply, void* reply_ctx);

/* The link handler: a deep link for App (thread-safe, same rules). */
int tavo_app_handle_link(const char* url);

/* Asks App to quit; thread-safe. */
void tavo_app_quit(void);

typedef int (*tavo_app_main_fn)(const TavoHostApi*, const TavoAppOptions*, int, char**);
typedef int (*tavo_app_handle_message_fn)(const char*, const uint8_t*, size_t, tavo_reply_fn, void*);
typedef int (*tavo_app_handle_link_fn)(const char*);
typedef void (*tavo_app_quit_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
