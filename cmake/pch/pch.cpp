// Carries the precompiled headers that every library, test and benchmark of
// the tree reuses (see cmake/jobwarden.cmake).
