"""Conventions shared by every public class of the package (private)."""
