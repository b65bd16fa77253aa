// Program entry (placeholder).
#include <cstdio>

int main(int, char **) {
    fprintf(stderr, "vorq: not ready\n");
    return 1;
}
