#include "app/session.hpp"

namespace {
e2r::Session session; // the run's one endpoint, table, record and word
}

int main() {
    return e2r::runProgram(session);
}
