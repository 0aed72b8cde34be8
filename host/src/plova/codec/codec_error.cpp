/*
 * Keeps the throwing of both codec errors out of line, so their header needs no exception type.
 */
#include "codec_error.h"

#include "plova/exception.h"

namespace plova::codec {

void syntax_error(const std::string& text) { throw plova::exception(result_stream_error, text); }

void check_failed(const char* file, int line, const char* function, const char* condition)
{
  throw_check_failed(file, line, function, condition);
}

}  // namespace plova::codec
