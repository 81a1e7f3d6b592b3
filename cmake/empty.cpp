// Placeholder translation unit for targets whose sources arrive through static libraries.
