// A failure inside a step that the user must see as one complete message.
#pragma once

#include <exception>
#include <string>

#include "model/LogMessage.h"

namespace dorvel {
namespace kolvan {

class ClientException : public std::exception {
public:
    ClientException(tagMsgLevel level, tagMsgClass cls, tagMsgOrigin origin, long code,
                    std::string subject, std::string text)
        : level(level), cls(cls), origin(origin), code(code), subject(std::move(subject)),
          text(std::move(text)) {}
    ~ClientException() override = default;

    tagMsgLevel level;
    tagMsgClass cls;
    tagMsgOrigin origin;
    long code;
    std::string subject;
    std::string text;
};

}  // namespace kolvan
}  // namespace dorvel
