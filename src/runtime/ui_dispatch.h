#pragma once
// Running work on the UI thread from anywhere, and the logging of exceptions that UI-thread
// guards catch.
#include <exception>
#include <functional>

namespace tw {

// Runs fn on the UI thread as soon as possible: inline when called on the UI thread (an
// exception then reaches the caller), else queued in posting order. Dropped unrun while the
// runtime is not published, or when the hooks are republished, cleared or bumped before it
// runs. A queued fn runs as the page's request that was being answered when it was queued
// (while that request still awaited its final reply; see QueuedWebRequest), so its replies
// answer that request. Any thread.
void PostToUi(std::function<void()> fn);
// Runs fn once on the UI thread after delayMs (values below 2 count as 1); never inline.
// Dropped, and run as the request that queued it, as PostToUi. Any thread.
void ScheduleUiCall(int delayMs, std::function<void()> fn);
// Whether the calling thread is the UI thread: the IsUiThread hook when set and true, else
// whether the main window exists and belongs to this thread. Any thread.
bool IsUiThread();
// The main window tells which thread made it when it is created (the calling thread), and
// that it is gone when it is destroyed, so that IsUiThread can fall back to it. UI thread.
void NoteMainWindowCreatedOnThisThread();
void NoteMainWindowDestroyed();

// "[DIAG] GuiException context=<context> message=<text>" at level tag 1, from level 1.
void LogUiException(const char* context, const std::exception& error);
// The same with "message=unknown".
void LogUnknownUiException(const char* context);
// Logs a caught exception of any kind through the two functions above.
void LogUiExceptionPtr(const char* context, std::exception_ptr error);
// Runs fn inside a guard that logs and swallows every exception under the context.
void RunGuardedUi(const char* context, const std::function<void()>& fn);

}  // namespace tw
