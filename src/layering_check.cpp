// The empty program each library is linked into whole, to check that it
// links with nothing but the libraries it declares (see CMakeLists.txt).
int main() {
  return 0;
}
