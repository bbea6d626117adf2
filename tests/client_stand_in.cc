// A stand-in for a tunnel client left by an earlier run: it takes whatever arguments a client
// is started with (a real client would need a server to stay up) and lingers for a minute, long
// enough for any test, short enough that a forgotten one ends by itself.
#include <chrono>
#include <thread>

int main() { std::this_thread::sleep_for(std::chrono::seconds(60)); }
