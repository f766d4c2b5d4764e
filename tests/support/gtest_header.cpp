// The target whose precompiled GoogleTest header every test program reuses.
