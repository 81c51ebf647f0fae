// Keeps the harnesses' helper library non-empty when common/ holds only headers.
