// The application library's anchor: the library exists before its first concern has a source file.
