#include "common/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

namespace QKL {
namespace {

termios usualSettings;

void restoreAndDie(int signal)
{
    tcsetattr(STDIN_FILENO, TCSANOW, &usualSettings);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

std::string readLine()
{
    std::string line;
    std::getline(std::cin, line);
    return line;
}

}  // namespace

std::string readPassword(const std::string& user)
{
    if (tcgetattr(STDIN_FILENO, &usualSettings) != 0)
        return readLine();

    termios silent = usualSettings;
    silent.c_lflag = (silent.c_lflag & ~ECHO) | ECHONL;
    const auto usualHandler = std::signal(SIGINT, restoreAndDie);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    std::cerr << "Password for " << user << ": ";
    std::string password = readLine();
    tcsetattr(STDIN_FILENO, TCSANOW, &usualSettings);
    std::signal(SIGINT, usualHandler);
    return password;
}

}  // namespace QKL
