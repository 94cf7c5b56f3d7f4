// The unit the precompiled headers vellicor_pch and vellicor_testpch are
// made with (see Vellicor.cmake); it holds no code of its own.
