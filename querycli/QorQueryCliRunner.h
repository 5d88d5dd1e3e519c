#pragma once
// The query runner: its start hook turns the command line into the application
// options and brings the platform up in one fixed order; its stop hook takes it
// down again, newest first.

#include "qorqueryclihelper/QorQueryCliRunnerBase.h"

class QorQueryCliRunner : public QorQueryCliRunnerBase {
public:
    ~QorQueryCliRunner() override = default;

    // 0 when every start-up step ran; -1 on command-line errors (printed to standard
    // output), with no step started.
    int InitImpl(int argc, char** argv) override;
    void StopImpl() override;
};
