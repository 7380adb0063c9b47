// The call log: while the call-log switch is on, every kvSetParam and
// kvGetParam on a camera handle appends one row to a comma-separated text
// file in the working directory, "ts,method,param,value,result" (seconds
// since 1970, the entry point, the parameter name as given, the value as
// text and the call's code).
#pragma once

#include <cstdint>

// The log's file name, relative to the working directory.
inline constexpr char kCallLogFileName[] = "kvapi_call_log.txt";

// Formats one call and appends it, after the header when the file does not
// begin with one. No row for a float or number of fewer than 4 bytes or a
// null value; file access keys are logged as a placeholder. The handle is
// not used. A file that cannot be opened loses the row.
void kvFAPI_CallLog_Write(void* handle, const char* method, const char* param,
                          const void* value, uint32_t size, uint32_t type, int32_t result);

// Appends text to the log: created with mode 0600 when missing, never
// through a symbolic link; skipped silently when it cannot be opened.
void kvFAPI_CallLog_Append(const char* text);
