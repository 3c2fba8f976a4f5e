#pragma once
// The topic store's error as carried by the runtime operation errors. The
// topic store sits above this library, so its error is held type-erased: make
// one with share_error(topic_error) and get it back with
// error_as<TopicError>(*handle). Its message and diagnostic are the topic
// error's own.

#include "core/errors/error_base.hpp"

namespace movra {

using TopicErrorHandle = SharedError;

}  // namespace movra
