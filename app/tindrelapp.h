#pragma once

#include "singleapplication.h"

// The application object. A URL or file that the system opens with the running app reaches the
// user interface like a message from a second instance.
class TindrelApp : public SingleApplication {
    Q_OBJECT
public:
    using SingleApplication::SingleApplication;
    ~TindrelApp() override;

    bool event(QEvent* event) override;
};
