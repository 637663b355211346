#pragma once

#include "platform/AppError.h"

// A separation or cloud failure whose text is already worded for the user; the separation
// model shows it in its status line, usually behind a prefix of its own. Being an
// AppError, it is caught and shown like every other error of the program.
class CloudFailure : public AppError
{
public:
    explicit CloudFailure(QString detail) : AppError(std::move(detail)) {}

    // The complete message, unchanged (the same text as message() and what()).
    const QString& detail() const noexcept { return message(); }
};
